/*
 * Picks the books, starts the mail job and turns the started job's plan into the reply.
 * sendToKindleAction stops at the first step that fails (no mail service, a failed selection, a
 * send that doesn't start) and returns that as a ToolFailure. Only a started job reaches
 * kindleSendReply, which just reformats the plan.
 */
#include "Assistant/SendToKindleAction.hpp"

#include "Assistant/BookActionTool.hpp"
#include "Assistant/BookSelector.hpp"
#include "Assistant/ChangeReplies.hpp"

namespace tomery::assistant {

namespace {

// The two runs of 17 spaces belong to the text.
const std::string sendNote =
    "The job hands each message to the mail server; watch it with status or jobs. kindleSends records each book: state 1 means"
    "                 the mail server took it for sending, not that Amazon accepted it. If any book didn't reach the mail server the job "
    "fails, and                 library_action retry_send with this job sends those again.";

}  // namespace

JSON kindleSendReply(const libraryfs::KindleEmailSending::Started& started) {
    const auto& plan = started.plan;
    JSON::Array sending;
    // The plan groups books by message and the reply flattens them. Two messages with three books
    // and one book give "messages": 2 and four entries in "sending", with no sign of which book
    // travels in which message.
    for (const auto& message : plan.messages)
        for (const auto& chosen : message)
            sending.push_back(JSON::object({{"id", chosen.bookID},
                                            {"title", chosen.title},
                                            {"file", chosen.file.url.filename().string()},
                                            {"format", chosen.file.format},
                                            {"bytes", chosen.file.size}}));
    JSON::Array refused;
    // Refused books don't make the call fail: they are listed with their reasons beside the ones
    // being sent.
    for (const auto& refusal : plan.refused)
        refused.push_back(
            JSON::object({{"id", refusal.bookID}, {"title", refusal.title}, {"reason", refusal.reason}}));
    return JSON::object({{"job", started.job},
                         {"to", plan.recipient},
                         {"from", plan.sender.empty() ? std::string("the first mail account") : plan.sender},
                         {"messages", static_cast<std::int64_t>(plan.messages.size())},
                         {"sending", JSON(std::move(sending))},
                         {"refused", JSON(std::move(refused))},
                         {"note", sendNote}});
}

std::expected<JSON, ToolFailure> sendToKindleAction(const Arguments& arguments, const AssistantServices& services) {
    // Comes first because the service is dereferenced below, and so that no books are selected
    // when mail can't be sent.
    if (!services.kindleMail) return std::unexpected(notAvailable("Sending by email"));
    auto ids = selectedLiveBookIDs(arguments, services, BookActions::sendLimit);
    if (!ids) return std::unexpected(ids.error());
    auto started = services.kindleMail->send(*ids);
    if (!started) return std::unexpected(failureOf(started.error()));
    return kindleSendReply(*started);
}

}  // namespace tomery::assistant
