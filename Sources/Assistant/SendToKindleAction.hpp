#pragma once
// book_action's send_to_kindle: mails books to the Kindle address in the settings through the library's Send to
// Kindle service, which plans the files, refuses what can't go (with reasons) and runs the send as a job; the call
// answers with the plan once the job exists.
#include "Assistant/Arguments.hpp"
#include "Assistant/AssistantServices.hpp"
#include "Assistant/JSON.hpp"
#include "Assistant/ToolFailure.hpp"
#include "LibraryFS/Engine/KindleEmailSending.hpp"

#include <expected>

namespace tomery::assistant {

std::expected<JSON, ToolFailure> sendToKindleAction(const Arguments& arguments, const AssistantServices& services);
// {"job", "to", "from" ("the first mail account" when the plan names no sender), "messages", "sending" (per chosen book:
// id, title, file, format, bytes), "refused" (id, title, reason), "note"}.
JSON kindleSendReply(const libraryfs::KindleEmailSending::Started& started);

}  // namespace tomery::assistant
