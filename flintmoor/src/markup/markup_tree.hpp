#pragma once
// Walks over parsed markup that never recurse: nesting limits for outside documents, document-order walks over
// pugixml and gumbo trees, and gumbo's HTML trees held in an arena that is freed without walking the tree.
//
// Outside documents can nest elements as deep as their size allows; a walk that recursed once per level would
// overflow the stack. Every walk here keeps its path in a loop (pugixml nodes know their parents) or on the heap,
// and readers refuse documents nested deeper than the limits below, which no real book comes near.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gumbo.h>
#include <pugixml.hpp>

namespace flintmoor::markup_tree {

// Deepest element nesting accepted in content documents, navigation documents and NCX files.
inline constexpr std::size_t kMaxContentDepth = 1000;
// Deepest element nesting accepted in package documents, container.xml and ComicInfo.xml.
inline constexpr std::size_t kMaxPackageDepth = 256;
// Most attributes accepted on one element (HTML parsers compare each new attribute with those before it).
inline constexpr std::size_t kMaxAttributes = 1024;

// Nesting depth of the deepest element below `root` (an element child of `root` is at depth 1). Counting stops
// once `limit` is passed, so the result is at most `limit + 1`.
std::size_t element_depth(const pugi::xml_node& root, std::size_t limit);
inline bool deeper_than(const pugi::xml_node& root, std::size_t limit) { return element_depth(root, limit) > limit; }

// What a scan of markup text (no parse) finds: the most attributes on one start tag, and the nesting depth an
// HTML parser will build, counting neither empty elements nor those it closes by itself (p, li, td, a, ...).
// Scanning stops once either limit is passed.
struct MarkupScan {
    std::size_t depth = 0;
    std::size_t attributes = 0;
};
MarkupScan scan_markup(std::string_view markup, std::size_t depth_limit, std::size_t attribute_limit);

// "{what} nests elements deeper than {limit} levels"
std::string depth_error(std::string_view what, std::size_t limit);
// "{what} has an element with more than {limit} attributes"
std::string attribute_error(std::string_view what, std::size_t limit);

// Visits every node below `root` in document order. `enter(node)` returns true to visit the node's children,
// after which `leave(node)` is called; a node whose children are skipped gets no `leave`. The walk keeps no stack:
// it climbs back through the parents, so `enter` may change attributes and values, never the tree's shape.
template <typename Enter, typename Leave>
void walk(const pugi::xml_node& root, Enter&& enter, Leave&& leave) {
    pugi::xml_node n = root.first_child();
    while (n) {
        const bool down = enter(n);
        if (down && n.first_child()) {
            n = n.first_child();
            continue;
        }
        if (down) leave(n);
        while (!n.next_sibling()) {
            n = n.parent();
            if (!n || n == root) return;
            leave(n);
        }
        n = n.next_sibling();
    }
}

// walk() without a leave step: `enter(node)` returns whether to visit the node's children.
template <typename Enter>
void walk(const pugi::xml_node& root, Enter&& enter) {
    walk(root, std::forward<Enter>(enter), [](const pugi::xml_node&) {});
}

// The text and CDATA below `node` in document order; elements whose local name is `skip` (when not empty) are
// left out with everything in them.
std::string inner_text(const pugi::xml_node& node, std::string_view skip = {});

// The first element below `node` (document order) whose local name is `name`.
pugi::xml_node find_element(const pugi::xml_node& node, std::string_view name);

// The value of the first attribute of `node` whose local name is `name` ("" when none).
std::string attribute_by_local(const pugi::xml_node& node, std::string_view name);

// The children of a gumbo document, element or template node (none for other nodes).
const GumboVector* html_children(const GumboNode* node);

// Visits `root` and every node below it in document order with the same contract as walk() above (`root`
// itself is entered first). The path is kept on the heap.
template <typename Enter, typename Leave>
void walk_html(const GumboNode* root, Enter&& enter, Leave&& leave) {
    struct Frame {
        const GumboNode* node;
        unsigned next;
    };
    if (!root || !enter(root)) return;
    std::vector<Frame> path{{root, 0}};
    while (!path.empty()) {
        Frame& top = path.back();
        const GumboVector* children = html_children(top.node);
        if (children && top.next < children->length) {
            const auto* child = static_cast<const GumboNode*>(children->data[top.next++]);
            if (enter(child)) path.push_back({child, 0});
            continue;
        }
        const GumboNode* done = top.node;
        path.pop_back();
        leave(done);
    }
}

// An HTML document or fragment parsed by gumbo. Every block gumbo allocates is recorded in an arena that is
// released as a whole, so no tree walk is needed to free it (gumbo's own release recurses once per level).
class HtmlTree {
public:
    // `options` gives the fragment context, if any; its allocator, deallocator and error settings are replaced.
    // Refuses markup with an element carrying more than kMaxAttributes attributes, and trees nested deeper than
    // `max_depth`; `what` names the document in the error.
    static std::expected<HtmlTree, std::string> parse(std::string_view html, std::string_view what,
                                                      std::size_t max_depth = kMaxContentDepth,
                                                      const GumboOptions& options = kGumboDefaultOptions);
    HtmlTree(HtmlTree&&) noexcept;
    HtmlTree& operator=(HtmlTree&&) noexcept;
    ~HtmlTree();

    const GumboOutput& output() const { return *output_; }

private:
    struct Arena;
    HtmlTree(std::unique_ptr<Arena> arena, std::unique_ptr<std::string> source, GumboOutput* output);
    std::unique_ptr<Arena> arena_;
    std::unique_ptr<std::string> source_;  // gumbo's nodes point into it
    GumboOutput* output_ = nullptr;
};

}  // namespace flintmoor::markup_tree
