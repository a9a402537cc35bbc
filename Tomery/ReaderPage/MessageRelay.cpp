/*
 * Hands each posted body straight to the function `receive` holds at that moment.
 */
#include "MessageRelay.hpp"

namespace tomery::app {

void MessageRelay::post(const QVariant& body) { receive(body); }

}  // namespace tomery::app
