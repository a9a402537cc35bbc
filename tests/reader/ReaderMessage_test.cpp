// Decoding what the reader page posts: required fields, limits and clamps.
#include "Tomery/ReaderPage/ReaderMessage.hpp"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

using tomery::app::ReaderMessage;
using tomery::app::ReaderTOCEntry;

// Takes JSON text through the variant map that decode expects. Text that does not parse ends up as
// an empty map and so is judged like {}.
std::optional<ReaderMessage> decode(const char* json) {
    return ReaderMessage::decode(QJsonDocument::fromJson(json).object().toVariantMap());
}

ReaderMessage::Relocated relocated(const char* json) {
    const auto message = decode(json);
    EXPECT_TRUE(message) << json;
    // Returning an empty value after the recorded failure lets the caller's comparisons go on,
    // where std::get would throw on the wrong kind.
    if (!message || !std::holds_alternative<ReaderMessage::Relocated>(message->value)) return {};
    return std::get<ReaderMessage::Relocated>(message->value);
}

TEST(ReaderMessageTest, DropsWhatIsNotAKnownMessage) {
    // Types are matched with their case, "relocate" needs a text cfi and a numeric fraction, and
    // the text "0.5" is not converted to a number. The javascript case uses the R"j( delimiter
    // because its JSON contains )", which would end a plain raw string early.
    for (const char* json : {R"({"type": "Ready"})", R"({"type": "READY"})", R"({"type": "scroll"})", R"({})",
                             R"({"type": 3})", R"({"type": "relocate", "fraction": 0.5})",
                             R"({"type": "relocate", "cfi": "x", "fraction": "0.5"})",
                             R"({"type": "relocate", "cfi": 7, "fraction": 0.5})",
                             R"({"type": "relocate", "cfi": "x"})", R"({"type": "link"})",
                             R"j({"type": "link", "href": "javascript:alert(1)"})j",
                             R"({"type": "link", "href": "file:///etc/passwd"})",
                             R"({"type": "link", "href": "tomery-reader://app/index.html"})"})
        EXPECT_FALSE(decode(json)) << json;
    // What is not a map is refused, even a list that holds a valid message.
    EXPECT_FALSE(ReaderMessage::decode(QVariant(QStringLiteral("ready"))));
    EXPECT_FALSE(ReaderMessage::decode(QVariantList{QVariantMap{{"type", "ready"}}}));
    // JSON cannot express infinity, so this map is built by hand. An infinite fraction drops the
    // whole message, while a finite one out of range, such as 1.7, is clamped.
    EXPECT_FALSE(ReaderMessage::decode(QVariantMap{{"type", "relocate"}, {"cfi", "x"},
                                                   {"fraction", std::numeric_limits<double>::infinity()}}));
}

TEST(ReaderMessageTest, DecodesEachKind) {
    // Fields that are not known are ignored and do not spoil the message.
    EXPECT_EQ(decode(R"({"type": "ready", "extra": 1})"), ReaderMessage{ReaderMessage::Ready{}});
    EXPECT_EQ(decode(R"({"type": "escape"})"), ReaderMessage{ReaderMessage::Escape{}});
    // The message field is optional here: without it the failure still decodes, with empty text.
    // When given, it is trimmed at both ends.
    EXPECT_EQ(decode(R"({"type": "failed"})"), ReaderMessage{ReaderMessage::Failed{""}});
    EXPECT_EQ(decode(R"({"type": "failed", "message": "  Broken\n "})"), ReaderMessage{ReaderMessage::Failed{"Broken"}});
    // The scheme is accepted in either case. QUrl lowers it while parsing, so both sides of the
    // comparison below have the same form.
    for (const char* href : {"https://example.org/a", "HTTP://example.org", "mailto:someone@example.org"}) {
        const auto message = decode((std::string(R"({"type": "link", "href": ")") + href + "\"}").c_str());
        ASSERT_TRUE(message) << href;
        EXPECT_EQ(std::get<ReaderMessage::Link>(message->value).url, QUrl(QString::fromUtf8(href)));
    }
}

TEST(ReaderMessageTest, RelocateFieldsAreBounded) {
    struct Case {
        const char* json;
        double fraction;
        double minutes;
        std::optional<std::pair<std::int64_t, std::int64_t>> page;
    };
    // Only cfi and fraction are required, and an empty cfi will do. Fractions are clamped, so 1.7
    // becomes 1 and -0.2 becomes 0. The page pair is kept whole or dropped whole: pages of 0 or
    // 100001, page 5 of 4 and page 1.5 all drop it, while 100000 of 100000 is still kept. Minutes
    // that are negative or text count as 0.
    const std::vector<Case> cases{
        {R"({"type": "relocate", "cfi": "", "fraction": 0.25, "page": 2, "pages": 9})", 0.25, 0, std::pair{2, 9}},
        {R"({"type": "relocate", "cfi": "a", "fraction": 1.7, "page": 1, "pages": 0})", 1, 0, std::nullopt},
        {R"({"type": "relocate", "cfi": "a", "fraction": -0.2, "page": 1, "pages": 100001})", 0, 0, std::nullopt},
        {R"({"type": "relocate", "cfi": "a", "fraction": 0.5, "page": 5, "pages": 4})", 0.5, 0, std::nullopt},
        {R"({"type": "relocate", "cfi": "a", "fraction": 0.5, "page": 1.5, "pages": 4})", 0.5, 0, std::nullopt},
        {R"({"type": "relocate", "cfi": "a", "fraction": 0.5, "page": 100000, "pages": 100000})", 0.5, 0,
         std::pair{100000, 100000}},
        {R"({"type": "relocate", "cfi": "a", "fraction": 0.5, "minutesLeftInChapter": -3})", 0.5, 0, std::nullopt},
        {R"({"type": "relocate", "cfi": "a", "fraction": 0.5, "minutesLeftInChapter": "9"})", 0.5, 0, std::nullopt},
        {R"({"type": "relocate", "cfi": "a", "fraction": 0.5, "minutesLeftInChapter": 4.5})", 0.5, 4.5, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto place = relocated(c.json);
        // Exact comparison of doubles is right here, since a fraction is either passed through
        // untouched or replaced by 0 or 1.
        EXPECT_EQ(place.fraction, c.fraction) << c.json;
        EXPECT_EQ(place.minutesLeft, c.minutes) << c.json;
        EXPECT_EQ(place.page, c.page) << c.json;
    }
    // Both texts are longer than their limits, 5000 against 4000 and 400 against 300. They are cut
    // to the limit, and the message is still accepted.
    const std::string longCFI(5000, 'c');
    const std::string longChapter = std::string(400, 'x');
    const auto place = relocated(QJsonDocument(QJsonObject{{"type", "relocate"},
                                                           {"cfi", QString::fromStdString(longCFI)},
                                                           {"fraction", 0.1},
                                                           {"chapter", QString::fromStdString(longChapter)},
                                                           {"href", "  ch1.xhtml  "}})
                                     .toJson()
                                     .constData());
    EXPECT_EQ(place.cfi.size(), 4000u);
    EXPECT_EQ(place.chapter->size(), 300u);
    EXPECT_EQ(place.href, "ch1.xhtml");
    // Limits count user-perceived characters, not bytes.
    const auto accented = ReaderMessage::text(QVariantMap{{"t", QString::fromUtf8("e\u0301e\u0301e\u0301")}}, "t", 2);
    // Each accented letter is an e and a combining mark, two code points and three bytes in UTF-8.
    // A limit of 2 therefore keeps four code points and six bytes, and never parts a letter from
    // its mark.
    EXPECT_EQ(accented, "e\u0301e\u0301");
}

TEST(ReaderMessageTest, ContentsKeepPositionsAndBounds) {
    QVariantList toc;
    // One entry for each rule: a plain one, a blank label, an empty href with too great a depth, a
    // depth given as text, and no href at all.
    toc << QVariantMap{{"label", "One"}, {"href", "a.xhtml"}, {"depth", 0}}
        << QVariantMap{{"label", "  "}, {"href", "b.xhtml"}}
        << QVariantMap{{"label", "Three"}, {"href", ""}, {"depth", 9}}
        << QVariantMap{{"label", "Four"}, {"href", "d.xhtml"}, {"depth", "2"}}
        << QVariantMap{{"label", "Five"}};
    auto message = ReaderMessage::decode(QVariantMap{{"type", "opened"}, {"toc", toc}});
    ASSERT_TRUE(message);
    const auto& opened = std::get<ReaderMessage::Opened>(message->value);
    EXPECT_EQ(opened.title, std::nullopt);
    // The first number is the place in the posted list, not among the entries kept, so it goes 0,
    // 2, 3 once the blank label at 1 is dropped. An empty href is kept but a missing one drops the
    // entry. Depth 9 is limited to 6, and the text "2" counts as 0.
    EXPECT_EQ(opened.toc, (std::vector<ReaderTOCEntry>{{0, "One", "a.xhtml", 0}, {2, "Three", "", 6}, {3, "Four", "d.xhtml", 0}}));

    QVariantList many;
    for (int i = 0; i < 5000; ++i) many << QVariantMap{{"label", QString::number(i)}, {"href", "x"}};
    message = ReaderMessage::decode(QVariantMap{{"type", "opened"}, {"title", "Book"}, {"toc", many}});
    ASSERT_TRUE(message);
    // The list is cut at 3000 entries; the title and the rest of the message are unaffected.
    EXPECT_EQ(std::get<ReaderMessage::Opened>(message->value).toc.size(), 3000u);
    EXPECT_EQ(std::get<ReaderMessage::Opened>(message->value).title, "Book");

    // A list that is not all objects counts as empty; the message stays.
    message = ReaderMessage::decode(QVariantMap{{"type", "opened"}, {"toc", QVariantList{QVariantMap{{"label", "A"}, {"href", "a"}}, 3}}});
    ASSERT_TRUE(message);
    // The well-formed entry "A" goes too. A bad map costs only itself, but an element that is no
    // map costs the whole list.
    EXPECT_TRUE(std::get<ReaderMessage::Opened>(message->value).toc.empty());
}

}  // namespace
