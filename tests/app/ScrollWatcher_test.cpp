// The last-scroll time: only a moved origin counts, it is shared by every list, and it is recent for 0.2 s.
#include "AppTestSupport.hpp"

#include "Tomery/Common/ScrollWatcher.hpp"

#include <QScrollArea>
#include <QScrollBar>

using tomery::app::ScrollWatcher;
using namespace std::chrono_literals;

namespace {

class ScrollWatcherTest : public apptest::AppTest {};

TEST_F(ScrollWatcherTest, OnlyAMovedOriginCountsAndEveryListSeesIt) {
    QScrollArea area;
    auto* content = new QWidget;
    content->resize(300, 3000);
    area.setWidget(content);
    area.resize(200, 200);
    area.show();
    ScrollWatcher watcher;
    watcher.watch(&area);
    const auto longAgo = ScrollWatcher::Clock::now() + 10s;
    EXPECT_FALSE(ScrollWatcher::recentlyScrolled(longAgo).recently);

    const double before = ScrollWatcher::recentlyScrolled().elapsed;
    area.resize(220, 200);  // a resize moves no origin
    watcher.originChanged(watcher.lastOrigin());
    EXPECT_GE(ScrollWatcher::recentlyScrolled().elapsed, before);

    area.verticalScrollBar()->setValue(120);
    EXPECT_EQ(watcher.lastOrigin(), QPoint(0, 120));
    const auto scrolledAt = ScrollWatcher::Clock::now();
    EXPECT_TRUE(ScrollWatcher::isBusy());
    EXPECT_TRUE(ScrollWatcher::recentlyScrolled(scrolledAt + 150ms).recently);
    EXPECT_FALSE(ScrollWatcher::recentlyScrolled(scrolledAt + 200ms).recently);

    ScrollWatcher other;  // another window's list
    EXPECT_TRUE(ScrollWatcher::recentlyScrolled(scrolledAt + 100ms).recently);
}

}  // namespace
