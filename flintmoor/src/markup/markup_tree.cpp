/*
 * Measures how deep markup nests, reads text, elements and attributes out of pugixml trees, and
 * parses HTML with gumbo under a depth limit. HtmlTree::parse() first lets scan_markup() estimate
 * depth and attribute counts from the raw text, so that costly input is turned away before gumbo
 * runs, and then walks the finished tree for its real depth. Gumbo's memory comes from an Arena
 * that the tree owns together with its own copy of the text. The pugixml helpers share walk(),
 * whose callbacks steer the descent by what they return.
 */
#include "markup/markup_tree.hpp"

#include "text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

namespace flintmoor::markup_tree {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_element(const GumboNode* node) {
    return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

}  // namespace

std::size_t element_depth(const pugi::xml_node& root, std::size_t limit) {
    std::size_t depth = 0, deepest = 0;
    walk(
        root,
        [&](const pugi::xml_node& n) {
            // Each entered element adds a level that its leave step takes off again, so depth may
            // change only when true is returned. Past the limit nothing more is entered: with
            // limit 2, a chain of four elements stops below the third and gives 3.
            if (n.type() != pugi::node_element || deepest > limit) return false;
            deepest = std::max(deepest, ++depth);
            return true;
        },
        [&](const pugi::xml_node&) { --depth; });
    return deepest;
}

MarkupScan scan_markup(std::string_view markup, std::size_t depth_limit, std::size_t attribute_limit) {
    // A rough model of how an HTML parser opens and closes elements: an end tag closes the latest open element of
    // its name and everything opened after it; elements without content open nothing; a new li, p, td, ...
    // closes the open one of its kind, and a new block closes an open p.
    static constexpr std::string_view kVoid[] = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link",
                                                 "meta", "param", "source", "track", "wbr", "keygen", "basefont",
                                                 "bgsound", "frame", "image"};
    static constexpr std::string_view kRawText[] = {"script", "style", "title", "textarea", "xmp", "iframe",
                                                    "noembed", "noframes"};
    static constexpr std::string_view kClosesP[] = {
        "address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div", "dl", "fieldset",
        "figcaption", "figure", "footer", "form", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hgroup", "listing",
        "main", "menu", "nav", "ol", "p", "pre", "section", "summary", "table", "ul"};
    // Elements whose start closes an open element of the same group.
    auto group_of = [](std::string_view name) -> std::string_view {
        // Members of a group close each other, so a dt ends an open dd; the group's name is only a
        // shared key.
        if (name == "dd" || name == "dt") return "dd";
        if (name == "td" || name == "th") return "td";
        if (name == "rb" || name == "rt" || name == "rp" || name == "rtc") return "rt";
        static constexpr std::string_view kOwnGroup[] = {"li",   "tr",    "option", "optgroup", "a",      "nobr",
                                                         "tbody", "thead", "tfoot",  "colgroup", "caption"};
        for (auto g : kOwnGroup)
            if (name == g) return g;  // a literal: it outlives the name
        return {};
    };
    auto in = [](const auto& list, std::string_view name) {
        return std::find(std::begin(list), std::end(list), name) != std::end(list);
    };
    struct Open {
        std::string name;
        std::string_view group;
    };
    std::vector<Open> stack;
    std::unordered_map<std::string, std::size_t> open_names;  // how many of each name (or group) are open
    auto push = [&](std::string name, std::string_view group) {
        ++open_names[name];
        // A tag name must begin with a letter, so the \x01 keeps group counts apart from name
        // counts in the one map.
        if (!group.empty()) ++open_names["\x01" + std::string(group)];
        stack.push_back({std::move(name), group});
    };
    // Pops up to and including the latest element for which `match` holds.
    auto close = [&](auto&& match) {
        // Without a match this empties the whole stack, which is why callers ask is_open() first.
        // The counts drop with each pop and so keep agreeing with the stack.
        while (!stack.empty()) {
            Open top = std::move(stack.back());
            stack.pop_back();
            --open_names[top.name];
            if (!top.group.empty()) --open_names["\x01" + std::string(top.group)];
            if (match(top)) return;
        }
    };
    auto is_open = [&](const std::string& key) {
        auto it = open_names.find(key);
        return it != open_names.end() && it->second > 0;
    };

    MarkupScan scan;
    std::size_t foreign = 0;  // stack size at the open svg or math element, 0 outside them
    std::size_t i = 0;
    const std::size_t size = markup.size();
    while (scan.depth <= depth_limit && scan.attributes <= attribute_limit &&
           (i = markup.find('<', i)) != std::string_view::npos) {
        ++i;
        if (markup.substr(i, 3) == "!--") {
            const auto end = markup.find("-->", i + 3);
            // An unclosed comment swallows the rest of the text.
            if (end == std::string_view::npos) break;
            i = end + 3;
            continue;
        }
        const bool end_tag = i < size && markup[i] == '/';
        if (end_tag) ++i;
        // A '<' with no letter after it, as in "a < b" or a doctype, opens no element.
        if (i >= size || !is_letter(markup[i])) continue;
        const std::size_t name_start = i;
        while (i < size && !is_space(markup[i]) && markup[i] != '>' && markup[i] != '/') ++i;
        // Lower case, as in the name lists above, and so that end tags match start tags written in
        // another case.
        std::string name = text::ascii_lower(markup.substr(name_start, i - name_start));
        std::size_t count = 0;
        bool in_name = false, self_closing = false;
        while (i < size && markup[i] != '>') {
            const char c = markup[i];
            // Set anew on each turn, so only a slash directly before '>' leaves it true.
            self_closing = c == '/';
            if (c == '"' || c == '\'') {
                // A quoted value is jumped as a whole, so a '>' in it does not end the tag.
                // Without a closing quote the tag runs to the end of the text.
                const auto end = markup.find(c, i + 1);
                i = end == std::string_view::npos ? size : end + 1;
                in_name = false;
            } else if (c == '=') {
                ++i;
                while (i < size && is_space(markup[i])) ++i;
                // An unquoted value takes its slashes along: <a href=x/> is not self-closing. A
                // quoted one is left to the next turn of the loop.
                if (i < size && markup[i] != '"' && markup[i] != '\'')
                    while (i < size && !is_space(markup[i]) && markup[i] != '>') ++i;
                in_name = false;
            } else if (is_space(c) || c == '/') {
                in_name = false;
                ++i;
            } else {
                // Counted at the first character of the name: a=1 b c="2" gives 3.
                if (!in_name) ++count;
                in_name = true;
                ++i;
            }
        }
        if (end_tag) {
            // An end tag with no open element of its name changes nothing. Those of raw-text
            // elements end up here too, since such elements are not pushed.
            if (is_open(name)) close([&](const Open& o) { return o.name == name; });
            if (stack.size() < foreign) foreign = 0;
            continue;
        }
        // Taken before the void check, so the attributes of an img count as well.
        scan.attributes = std::max(scan.attributes, count);
        if (in(kVoid, name)) continue;
        // "/>" closes an element only inside SVG and MathML; an HTML parser ignores it elsewhere.
        if (self_closing && (foreign > 0 || name == "svg" || name == "math")) continue;
        if (in(kRawText, name)) {
            // Tags inside these elements are plain text, so the scan jumps to the end tag; without
            // one, nothing after this can open an element.
            const auto end = text::find(text::ascii_lower(markup.substr(i)), "</" + name);
            if (end == std::string_view::npos) break;
            i += end;
            continue;
        }
        // For <ul><li>a<li>b the second li pops the first, and the depth stays 2.
        const std::string_view group = group_of(name);
        if (!group.empty() && is_open("\x01" + std::string(group)))
            close([&](const Open& o) { return o.group == group; });
        else if (in(kClosesP, name) && is_open("p"))
            close([](const Open& o) { return o.name == "p"; });
        push(std::move(name), group);
        scan.depth = std::max(scan.depth, stack.size());
        // The name was moved away above, so it is read back from the stack. An svg or math inside
        // another leaves the outer mark alone.
        if (foreign == 0 && (stack.back().name == "svg" || stack.back().name == "math")) foreign = stack.size();
    }
    return scan;
}

std::string depth_error(std::string_view what, std::size_t limit) {
    return fmt::format("{} nests elements deeper than {} levels", what, limit);
}

std::string attribute_error(std::string_view what, std::size_t limit) {
    return fmt::format("{} has an element with more than {} attributes", what, limit);
}

std::string inner_text(const pugi::xml_node& node, std::string_view skip) {
    std::string out;
    // The skip test applies to elements below the node, not to the node itself. With skip "rt",
    // <p>a<rt>b</rt>c</p> gives "ac"; comments add nothing.
    walk(node, [&](const pugi::xml_node& n) {
        switch (n.type()) {
            case pugi::node_pcdata:
            case pugi::node_cdata: out += n.value(); return false;
            case pugi::node_element: return skip.empty() || text::local_name(n.name()) != skip;
            default: return false;
        }
    });
    return out;
}

pugi::xml_node find_element(const pugi::xml_node& node, std::string_view name) {
    pugi::xml_node found;
    walk(node, [&](const pugi::xml_node& n) {
        // walk() has no early exit, so after a match each later node is refused here, which keeps
        // the first one found.
        if (found || n.type() != pugi::node_element) return false;
        if (text::local_name(n.name()) == name) found = n;
        return !found;
    });
    return found;
}

// A missing attribute and an empty one look the same to the caller.
std::string attribute_by_local(const pugi::xml_node& node, std::string_view name) {
    for (auto a : node.attributes())
        if (text::local_name(a.name()) == name) return a.value();
    return {};
}

// Other node types keep their data in other members of the union v, so their children must not be
// read; walk_html() takes null as a node without children.
const GumboVector* html_children(const GumboNode* node) {
    if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
    if (is_element(node)) return &node->v.element.children;
    return nullptr;
}

// Blocks carry a link header so that gumbo's frees unlink them in constant time and the rest go at the end.
struct HtmlTree::Arena {
    // The alignment makes the header a multiple of 16 bytes, so the memory handed out behind it
    // stays as aligned as the block itself.
    struct alignas(16) Block {
        Block* prev;
        Block* next;
    };
    // An empty list links the head to itself, so inserting and unlinking need no null checks.
    Block head{&head, &head};

    static void* allocate(void* self, std::size_t size) {
        auto* arena = static_cast<Arena*>(self);
        auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + size));
        if (!block) std::abort();  // gumbo cannot take a failed allocation
        block->prev = &arena->head;
        block->next = arena->head.next;
        arena->head.next->prev = block;
        arena->head.next = block;
        return block + 1;
    }

    static void release(void*, void* ptr) {
        if (!ptr) return;
        auto* block = static_cast<Block*>(ptr) - 1;
        block->prev->next = block->next;
        block->next->prev = block->prev;
        std::free(block);
    }

    Arena() = default;
    // The first and last blocks point back at the head, so an arena must keep its address;
    // HtmlTree moves the pointer to it instead.
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() {
        for (Block* b = head.next; b != &head;) {
            Block* next = b->next;
            std::free(b);
            b = next;
        }
    }
};

HtmlTree::HtmlTree(std::unique_ptr<Arena> arena, std::unique_ptr<std::string> source, GumboOutput* output)
    : arena_(std::move(arena)), source_(std::move(source)), output_(output) {}

// Defaulted here because destroying the arena needs its complete type. A move hands on both heap
// objects at their old addresses, so output_ and the nodes' pointers into the text stay valid.
HtmlTree::HtmlTree(HtmlTree&&) noexcept = default;
HtmlTree& HtmlTree::operator=(HtmlTree&&) noexcept = default;
HtmlTree::~HtmlTree() = default;

std::expected<HtmlTree, std::string> HtmlTree::parse(std::string_view html, std::string_view what,
                                                     std::size_t max_depth, const GumboOptions& options) {
    // The parser's work grows with the depth for every tag (it looks through the open elements), so markup that
    // will nest too deep is refused before parsing.
    const auto scan = scan_markup(html, max_depth, kMaxAttributes);
    if (scan.attributes > kMaxAttributes) return std::unexpected(attribute_error(what, kMaxAttributes));
    if (scan.depth > max_depth) return std::unexpected(depth_error(what, max_depth));
    auto arena = std::make_unique<Arena>();
    // The caller's text may go away before the tree does, so the nodes get a copy to point into.
    auto source = std::make_unique<std::string>(html);
    GumboOptions settings = options;
    settings.allocator = &Arena::allocate;
    settings.deallocator = &Arena::release;
    settings.userdata = arena.get();
    settings.max_errors = 0;  // parse errors are not kept
    GumboOutput* output = gumbo_parse_with_options(&settings, source->data(), source->size());
    // On this path the arena's destructor frees whatever gumbo had allocated.
    if (!output || !output->document) return std::unexpected(fmt::format("{} could not be parsed as HTML", what));
    HtmlTree tree(std::move(arena), std::move(source), output);
    // The scan is only an estimate, so the depth of the real tree is checked as well.
    std::size_t depth = 0, deepest = 0;
    walk_html(
        output->document,
        [&](const GumboNode* n) {
            if (n->type == GUMBO_NODE_DOCUMENT) return true;
            if (!is_element(n) || deepest > max_depth) return false;
            deepest = std::max(deepest, ++depth);
            return true;
        },
        [&](const GumboNode* n) {
            // The document node is entered without adding a level, so leaving it must not take one
            // off.
            if (is_element(n)) --depth;
        });
    if (deepest > max_depth) return std::unexpected(depth_error(what, max_depth));
    return tree;
}

}  // namespace flintmoor::markup_tree
