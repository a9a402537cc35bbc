// The scheme server: routing, roots, content types, the policy, and tasks stopped while their file is read.
#include "Tomery/ReaderPage/ReaderServer.hpp"

#include "ReaderTestSupport.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

namespace {

using tomery::app::ReaderServer;
using tomery::libraryfs::ReaderFiles;
using Error = ReaderServer::Error;

// Exercises ReaderServer without a web view, on a small tree of files in the test's folder. A
// request passes through three steps: start() checks host and path and captures what to serve, the
// static serve() produces the answer from that request alone, and finish() tells whether the task
// was still live. get() runs them in order for one request. Tests that need something to happen in
// between, such as a change of book or a stop, call the steps themselves.
class ReaderServerTest : public apptest::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // Files in Reader are served from the root of the host, those in foliate-js below
        // /foliate/.
        resources = folder / "share";
        testsupport::writeFile(resources / "Reader" / "index.html", "<p>page</p>");
        testsupport::writeFile(resources / "Reader" / "fonts" / "a.woff2", "font");
        // Empty on purpose: an empty file must give an empty answer, not an error.
        testsupport::writeFile(resources / "Reader" / "empty.css", "");
        testsupport::writeFile(resources / "foliate-js" / "view.js", "export {}");
        testsupport::writeFile(resources / "foliate-js" / "vendor" / "zip.mjs", "export {}");
        testsupport::writeFile(folder / "secret.txt", "secret");
        // Books lie outside the resources, since setBook() takes a full path. The space in the
        // name shows the escaping in X-Book-Name.
        testsupport::writeFile(folder / "My Book.AZW3", "book bytes");
    }

    // The answer to a request, or its error, as the core gives them.
    std::expected<ReaderServer::Answer, Error> get(ReaderServer& server, std::string_view path,
                                                   std::string_view host = "app") {
        auto request = server.start(++task, host, path);
        // A failed start leaves no live task, so there is nothing to finish.
        if (!request) return std::unexpected(request.error());
        auto answer = ReaderServer::serve(*request);
        // finish() reports that the task was live, not that it succeeded, so it must be true even
        // when serve() gave an error.
        EXPECT_TRUE(server.finish(task));
        return answer;
    }

    std::filesystem::path resources;
    // Last task id used. Tests that call start() beside get() also increment it, so ids do not
    // repeat.
    std::uintptr_t task = 0;
};

TEST_F(ReaderServerTest, RoutesRequests) {
    // Cases with an error leave type and body at their defaults, which are then not compared.
    struct Case {
        const char* path;
        const char* host;
        std::optional<Error> error;
        const char* type = "";
        const char* body = "";
    };
    // Extra leading slashes are dropped, and the host must match exactly, so App is refused. Dots
    // are judged by where they lead: /fonts/../index.html stays within Reader and is served, while
    // /foliate/../Reader/index.html leaves foliate-js and is not found, though its target exists.
    // Escapes count as the characters they stand for, so %2e%2e is treated as two dots, and the
    // control characters %00, %0a and %7f are refused.
    const std::vector<Case> cases{
        {"/index.html", "app", std::nullopt, "text/html; charset=utf-8", "<p>page</p>"},
        {"////index.html", "app", std::nullopt, "text/html; charset=utf-8", "<p>page</p>"},
        {"/index.html", "other", Error::unsupportedURL},
        {"/index.html", "App", Error::unsupportedURL},
        {"", "app", Error::fileDoesNotExist},
        {"///", "app", Error::fileDoesNotExist},
        {"/foliate/", "app", Error::fileDoesNotExist},
        {"/foliate/view.js", "app", std::nullopt, "text/javascript; charset=utf-8", "export {}"},
        {"/foliate/vendor/zip.mjs", "app", std::nullopt, "text/javascript; charset=utf-8", "export {}"},
        {"/foliate/../Reader/index.html", "app", Error::fileDoesNotExist},
        {"/fonts/../index.html", "app", std::nullopt, "text/html; charset=utf-8", "<p>page</p>"},
        {"/../secret.txt", "app", Error::fileDoesNotExist},
        {"/%2e%2e/secret.txt", "app", Error::fileDoesNotExist},
        {"/fonts/a.woff2", "app", std::nullopt, "application/octet-stream", "font"},
        {"/empty.css", "app", std::nullopt, "text/css; charset=utf-8", ""},
        {"/book", "app", Error::fileDoesNotExist},
        {"/index.html%00.js", "app", Error::fileDoesNotExist},
        {"/index%0a.html", "app", Error::fileDoesNotExist},
        {"/index.html%7f", "app", Error::fileDoesNotExist},
        {"/missing.html", "app", Error::fileDoesNotExist},
    };
    // No book is set on this server, which is why /book is not found.
    ReaderServer server(resources);
    for (const Case& c : cases) {
        const auto answer = get(server, c.path, c.host);
        if (c.error) {
            EXPECT_FALSE(answer) << c.path;
            // error() may be called only when there is no value, hence the second check after
            // EXPECT_FALSE.
            if (!answer) {
                EXPECT_EQ(answer.error(), *c.error) << c.path;
            }
            continue;
        }
        // ASSERT, because the lines below dereference the answer.
        ASSERT_TRUE(answer) << c.path;
        EXPECT_EQ(answer->contentType, c.type) << c.path;
        EXPECT_EQ(answer->body, c.body) << c.path;
    }
    // With no resources at all, a request gets the same error as for a missing file.
    ReaderServer withoutResources(std::nullopt);
    EXPECT_EQ(get(withoutResources, "/index.html").error(), Error::fileDoesNotExist);
}

TEST_F(ReaderServerTest, ServesTheBookWithItsHeaders) {
    ReaderServer server(resources);
    server.setBook({(folder / "My Book.AZW3").string(), "AZW3"});
    const auto answer = get(server, "/book");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "book bytes");
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // Compared as a list, so the order of the headers counts too. "book bytes" is 10 bytes long.
    EXPECT_EQ(answer->headers, (Headers{{"Content-Type", "application/x-mobipocket-ebook"},
                                        {"Content-Length", "10"},
                                        {"Content-Security-Policy", ReaderServer::contentSecurityPolicy()},
                                        {"Cache-Control", "no-store"},
                                        {"X-Book-Name", "My%20Book.AZW3"}}));
    // The policy is pinned word for word, so a change to it has to be made here as well.
    // script-src names only 'self', which leaves out inline and blob: scripts; frames may come
    // only from blob: and data:.
    EXPECT_EQ(ReaderServer::contentSecurityPolicy(),
              "default-src 'self' blob:; script-src 'self'; style-src 'self' blob: 'unsafe-inline'; "
              "img-src 'self' blob: data:; font-src 'self' blob: data:; media-src 'self' blob: data:; "
              "connect-src 'self' blob: data:; frame-src blob: data:; object-src 'none'; form-action 'none'; "
              "base-uri 'none'");
    // A page file carries no book name.
    const auto page = get(server, "/index.html");
    ASSERT_TRUE(page);
    // The book's five headers less X-Book-Name.
    EXPECT_EQ(page->headers.size(), 4u);

    // What a request captured stays its own; a later open serves the next book.
    auto request = server.start(++task, "app", "/book");
    ASSERT_TRUE(request);
    // Falls between start() and serve(): the request already holds the first book and must still
    // deliver it.
    server.setBook({(folder / "secret.txt").string(), "pdf"});
    EXPECT_EQ(ReaderServer::serve(*request)->body, "book bytes");
    const auto next = get(server, "/book");
    // For the format pdf the server gives the general type.
    EXPECT_EQ(next->contentType, "application/octet-stream");
    EXPECT_EQ(next->body, "secret");
}

TEST_F(ReaderServerTest, AStoppedTaskGetsNothing) {
    ReaderServer server(resources);
    const auto request = server.start(1, "app", "/index.html");
    ASSERT_TRUE(request);
    EXPECT_TRUE(server.isLive(1));
    server.stop(1);  // while its file is read
    // serve() sees only the request, so it still reads the file after the stop. The false from
    // finish() is what tells the caller to drop the answer.
    EXPECT_TRUE(ReaderServer::serve(*request));
    EXPECT_FALSE(server.finish(1));
    // Stopping one task leaves the server able to take the next.
    ASSERT_TRUE(server.start(2, "app", "/index.html"));
    EXPECT_TRUE(server.finish(2));
    // A failure at the start leaves nothing live.
    EXPECT_FALSE(server.start(3, "elsewhere", "/index.html"));
    EXPECT_FALSE(server.isLive(3));
}

}  // namespace
