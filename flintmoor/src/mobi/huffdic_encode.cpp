/*
 * Compresses book text with HUFF/CDIC coding and decides whether the result should replace
 * PalmDOC. choose_huffdic cuts the text into chunks and hands them to encode_huff_cdic, which
 * works in rounds: split the chunks into dictionary symbols, derive Huffman codes, price the
 * result, then swap weak phrases for better ones, keeping the cheapest round. pack_codes,
 * huff_record and cdic_records write out the winner and depend on one shared phrase order. Before
 * acceptance the output is read back through the huffcdic decoder and compared with the text.
 */
#include "mobi/huffdic_encode.hpp"

#include "mobi/huffcdic.hpp"
#include "mobi/mobi.hpp"
#include "mobi/mobi_bytes.hpp"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <numeric>
#include <ostream>
#include <queue>
#include <unordered_map>
#include <unordered_set>

namespace flintmoor::huffdic_encode {
namespace {

using mobi::bytes::put_u16;
using mobi::bytes::put_u32;

// Marks a trie node where no symbol ends, and tells cost_of that nothing is excluded.
constexpr std::uint32_t kNoSymbol = std::numeric_limits<std::uint32_t>::max();
// cost_of has a fixed array of this size plus one, and tokenize_cheapest keeps symbol lengths in
// one byte, so read_settings holds both configurable phrase lengths to this limit.
constexpr std::size_t kMaxPhraseBytes = 64;

std::size_t sat_mul(std::size_t a, std::size_t b) {
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::numeric_limits<std::size_t>::max();
    return a * b;
}

// Symbol bytes in one open-addressed table keyed by (node, next byte).
class Trie {
public:
    // expected_edges has to cover the distinct (node, byte) edges inserted later, as the table
    // doesn't grow. With at least twice as many slots, some stay free, which the probing loops
    // need in order to stop. The mask requires a power of two.
    explicit Trie(std::size_t expected_edges) {
        std::size_t size = 1024;
        while (size < expected_edges * 2) size <<= 1;
        keys_.assign(size, 0);
        children_.assign(size, 0);
        mask_ = size - 1;
        symbol_.push_back(kNoSymbol);
    }
    void insert(std::string_view bytes, std::uint32_t symbol) {
        std::uint32_t node = 0;
        for (unsigned char b : bytes) {
            // Adding 1 keeps the pair of root and byte 0 from having key 0, which marks a free
            // slot.
            const std::uint64_t key = (std::uint64_t{node} << 8 | b) + 1;
            std::size_t slot = hash(key);
            while (keys_[slot] != 0 && keys_[slot] != key) slot = (slot + 1) & mask_;
            if (keys_[slot] == 0) {
                keys_[slot] = key;
                children_[slot] = static_cast<std::uint32_t>(symbol_.size());
                symbol_.push_back(kNoSymbol);
            }
            node = children_[slot];
        }
        symbol_[node] = symbol;
    }
    // The child of node through byte b, or 0 when there is none.
    std::uint32_t child(std::uint32_t node, unsigned char b) const {
        const std::uint64_t key = (std::uint64_t{node} << 8 | b) + 1;
        std::size_t slot = hash(key);
        while (keys_[slot] != 0) {
            if (keys_[slot] == key) return children_[slot];
            slot = (slot + 1) & mask_;
        }
        // 0 can mean "none" because the root, node 0, is no node's child.
        return 0;
    }
    std::uint32_t symbol(std::uint32_t node) const { return symbol_[node]; }

private:
    std::size_t hash(std::uint64_t key) const { return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & mask_; }
    std::vector<std::uint64_t> keys_;
    std::vector<std::uint32_t> children_;
    std::vector<std::uint32_t> symbol_;
    std::size_t mask_ = 0;
};

// A phrase that is or may become a dictionary symbol. est_count is its counted uses, scaled up
// when sampled. dropped isn't cleared once set, so a phrase that failed to pay isn't tried again.
// remembered is its latest Huffman length; 0 means not yet measured, as real lengths start at 1.
struct Candidate {
    std::string bytes;
    std::uint64_t est_count = 0;
    bool active = false;
    bool dropped = false;
    std::uint32_t remembered = 0;
};

// The ideal code length, -log2(count / total), rounded and held to 1..30. A count of 1000 in 8000
// gives 3 bits; a share above one half gives 1.
std::uint32_t estimate_bits(double count, double total) {
    const double x = std::log2(count / total);
    if (x > -1) return 1;
    return static_cast<std::uint32_t>(std::round(std::min(-x, 30.0)));
}

// Least bits to write bytes with the symbols of the trie; `excluded` may not stand for the whole string.
std::optional<std::uint64_t> cost_of(std::string_view bytes, const Trie& trie, std::span<const std::uint32_t> lengths,
                                     std::uint32_t excluded) {
    const std::size_t n = bytes.size();
    constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();
    // cost[i] is the price of the bytes from i to the end, filled from the back. With lengths t 4,
    // h 5, e 3 and th 6, "the" has cost[2] = 3, cost[1] = 8 and cost[0] = min(4 + 8, 6 + 3) = 9.
    // The array size limits bytes to kMaxPhraseBytes.
    std::array<std::uint64_t, kMaxPhraseBytes + 1> cost{};
    cost[n] = 0;
    for (std::size_t i = n; i-- > 0;) {
        std::uint64_t best = kUnknown;
        std::uint32_t node = 0;
        for (std::size_t j = i; j < n; ++j) {
            node = trie.child(node, static_cast<unsigned char>(bytes[j]));
            if (node == 0) break;
            const std::uint32_t s = trie.symbol(node);
            // Skipping an unreachable tail also keeps kUnknown out of the addition below, where it
            // would wrap to a small cost.
            if (s == kNoSymbol || cost[j + 1] == kUnknown) continue;
            // Without this a phrase could be priced at its own code and would seem to save
            // nothing.
            if (s == excluded && i == 0 && j + 1 == n) continue;
            best = std::min(best, lengths[s] + cost[j + 1]);
        }
        cost[i] = best;
    }
    if (cost[0] == kUnknown) return std::nullopt;
    return cost[0];
}

// Takes the longest symbol at each position. The walk goes on through nodes without a symbol
// because a longer phrase may end below them. When nothing matches, ok turns false and out keeps
// the symbols found so far.
void tokenize_greedy(std::string_view record, const Trie& trie, std::vector<std::uint32_t>& out, bool& ok) {
    std::size_t i = 0;
    while (i < record.size()) {
        std::uint32_t node = 0, best = kNoSymbol;
        std::size_t best_len = 0;
        for (std::size_t j = i; j < record.size() && j - i < kMaxPhraseBytes; ++j) {
            node = trie.child(node, static_cast<unsigned char>(record[j]));
            if (node == 0) break;
            if (trie.symbol(node) != kNoSymbol) {
                best = trie.symbol(node);
                best_len = j - i + 1;
            }
        }
        if (best == kNoSymbol) {
            ok = false;
            return;
        }
        out.push_back(best);
        i += best_len;
    }
}

// Finds the cheapest split under costs: the backward loop notes the best first symbol for each
// start, then a forward pass follows those choices. The costs are known before this split is made,
// so they can differ from the Huffman lengths later derived from it.
void tokenize_cheapest(std::string_view record, const Trie& trie, std::span<const std::uint32_t> costs,
                       std::vector<std::uint32_t>& out, bool& ok) {
    const std::size_t n = record.size();
    constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> cost(n + 1, kUnknown);
    std::vector<std::uint32_t> choice(n, kNoSymbol);
    std::vector<std::uint8_t> length(n, 0);
    cost[n] = 0;
    for (std::size_t i = n; i-- > 0;) {
        std::uint32_t node = 0;
        for (std::size_t j = i; j < n && j - i < kMaxPhraseBytes; ++j) {
            node = trie.child(node, static_cast<unsigned char>(record[j]));
            if (node == 0) break;
            const std::uint32_t s = trie.symbol(node);
            if (s == kNoSymbol || cost[j + 1] == kUnknown) continue;
            const std::uint64_t c = costs[s] + cost[j + 1];
            if (c <= cost[i]) {  // equal costs go to the longer symbol
                cost[i] = c;
                choice[i] = s;
                length[i] = static_cast<std::uint8_t>(j - i + 1);
            }
        }
    }
    for (std::size_t i = 0; i < n;) {
        if (choice[i] == kNoSymbol) {
            ok = false;
            return;
        }
        out.push_back(choice[i]);
        i += length[i];
    }
}

// Huffman code lengths; empty when no bias gives lengths within 1..32.
std::vector<std::uint32_t> huffman_lengths(std::span<const std::uint64_t> uses) {
    const std::size_t n = uses.size();
    // A lone symbol would be the root, with depth 0, but a code needs at least one bit.
    if (n == 1) return {1};
    // A larger bias flattens the weights and so shortens the longest codes; the first one that
    // keeps the depths in range is used. The extra 1 gives unused symbols a weight too, so they
    // also get a code.
    for (std::uint64_t bias : {0ull, 1ull, 4ull, 16ull, 64ull}) {
        using Node = std::pair<std::uint64_t, std::uint32_t>;
        std::priority_queue<Node, std::vector<Node>, std::greater<>> heap;
        // n leaves and n - 1 joins make 2n - 1 nodes. Weights 1, 1, 2 join nodes 0 and 1 into node
        // 3, then nodes 2 and 3 into the root, node 4, for depths 2, 2, 1.
        std::vector<std::uint32_t> parent(2 * n - 1, 0);
        for (std::size_t i = 0; i < n; ++i) heap.push({uses[i] + 1 + bias, static_cast<std::uint32_t>(i)});
        std::uint32_t next = static_cast<std::uint32_t>(n);
        while (heap.size() > 1) {
            const Node a = heap.top();
            heap.pop();
            const Node b = heap.top();
            heap.pop();
            parent[a.second] = next;
            parent[b.second] = next;
            heap.push({a.first + b.first, next});
            ++next;
        }
        std::vector<std::uint32_t> depth(2 * n - 1, 0);
        // A parent has a higher number than its children, so counting down from the root finds its
        // depth already set.
        for (std::size_t k = 2 * n - 1; k-- > 0;)
            if (k != 2 * n - 2) depth[k] = depth[parent[k]] + 1;
        depth.resize(n);
        if (std::all_of(depth.begin(), depth.end(), [](std::uint32_t d) { return d >= 1 && d <= 32; })) return depth;
    }
    return {};
}

// Canonical code layout; false when it cannot be laid out.
bool lay_out(std::span<const std::uint32_t> lengths, HuffEncoding& enc, std::vector<std::uint32_t>& canonical) {
    const std::size_t n = lengths.size();
    canonical.resize(n);
    std::iota(canonical.begin(), canonical.end(), 0u);
    // Shorter codes come first, and equal lengths stay in symbol order. Phrases are later stored
    // in this order, so canonical[i] is the symbol whose phrase has index i.
    std::stable_sort(canonical.begin(), canonical.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return lengths[a] < lengths[b]; });
    enc.codes.assign(n, Code{});
    enc.used.fill(false);
    enc.count.fill(0);
    enc.min.fill(0);
    enc.max.fill(0);
    std::optional<std::uint64_t> next;
    std::size_t at = 0;  // position in canonical order
    std::uint32_t longest = 0;
    for (std::uint32_t l = 1; l <= 32; ++l) {
        std::size_t cnt = 0;
        while (at + cnt < n && lengths[canonical[at + cnt]] == l) ++cnt;
        std::uint64_t hi = 0;
        // hi is the highest value still free at this length. If shorter codes took the values down
        // to next, their extensions begin at 2 * next, which leaves 2 * next - 1 and below. A next
        // of 0 means the code space is used up.
        if (!next) {
            hi = (std::uint64_t{1} << l) - 1;
        } else {
            if (*next > (std::uint64_t{1} << 31)) return false;
            if (*next == 0) {
                if (cnt > 0) return false;
                continue;
            }
            hi = 2 * *next - 1;
        }
        if (cnt == 0) {
            if (hi == 0xFFFFFFFFull) return false;
            // The minimum of an unused length lies above its free values, so the decoder's walk
            // moves on to the next length.
            enc.min[l] = static_cast<std::uint32_t>(hi + 1);
            enc.max[l] = 0;
            next = hi + 1;
            continue;
        }
        if (cnt > hi + 1) return false;
        const std::uint64_t min = hi - cnt + 1;
        // The maximum is raised by the number of phrases before this length, so that maximum minus
        // code indexes the whole dictionary. For lengths 1, 2, 2, the first code is 1 with max 1.
        // Length 2 then has hi 1, min 0 and max 1 + 1 = 2; its codes 01 and 00 give phrases 2 - 1
        // = 1 and 2 - 0 = 2.
        const std::uint64_t max = hi + at;
        if (max > 0xFFFFFFFFull) return false;
        enc.used[l] = true;
        enc.count[l] = static_cast<std::uint32_t>(cnt);
        enc.min[l] = static_cast<std::uint32_t>(min);
        enc.max[l] = static_cast<std::uint32_t>(max);
        for (std::size_t k = 0; k < cnt; ++k)
            enc.codes[canonical[at + k]] = {static_cast<std::uint32_t>(hi - k), static_cast<std::uint8_t>(l)};
        at += cnt;
        next = min;
        longest = l;
    }
    if (at != n) return false;
    // pack_codes fills the last byte with up to 7 zero bits. The all-zero code must exist and be
    // at least 8 bits long, or the decoder would read an extra symbol from that filling.
    return longest >= 8 && enc.min[longest] == 0;
}

// Counts neighbouring symbol pairs by open addressing. New pairs are turned away once kLimit
// slots, about 70%, are taken, so a probe still finds a free slot to stop at; pairs already
// present keep counting. The two arrays take 12 bytes per slot, 48 MiB together.
struct PairTable {
    static constexpr std::size_t kSlots = 4194304;
    static constexpr std::size_t kLimit = 2936012;
    std::vector<std::uint64_t> keys = std::vector<std::uint64_t>(kSlots, 0);  // key + 1; 0 = empty
    std::vector<std::uint32_t> counts = std::vector<std::uint32_t>(kSlots, 0);
    std::size_t size = 0;
    void add(std::uint64_t key) {
        std::size_t slot = static_cast<std::size_t>((key * 0x003779B97F4A7C15ull) >> 32) & (kSlots - 1);
        while (keys[slot] != 0 && keys[slot] != key + 1) slot = (slot + 1) & (kSlots - 1);
        if (keys[slot] == 0) {
            if (size >= kLimit) return;
            keys[slot] = key + 1;
            ++size;
        }
        if (counts[slot] != 0xFFFFFFFFu) ++counts[slot];
    }
};

struct Scored {
    std::int64_t value = 0;
    std::uint32_t index = 0;
};
// Highest value first. The index settles ties, so the partial sorts pick the same phrases on each
// run.
bool by_value(const Scored& a, const Scored& b) { return a.value != b.value ? a.value > b.value : a.index < b.index; }

}  // namespace

// Accepts decimal digits after one optional plus. An unset or empty variable, other characters or
// a number too large for size_t give the fallback: "+12" is 12, while "-1" and " 12" are refused.
// "0" is accepted, so read_settings has to guard the values used as divisors.
std::size_t env_usize(const char* name, std::size_t fallback) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return fallback;
    std::string_view text(raw);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return fallback;
    std::size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return fallback;
        const std::size_t digit = static_cast<std::size_t>(c - '0');
        if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return fallback;
        value = value * 10 + digit;
    }
    return value;
}

Settings read_settings(std::uint64_t raw_size, std::vector<std::string>* warnings) {
    Settings s;
    // Larger texts get fewer rounds: 64 MiB gives 1342177280 / 67108864 = 20, while 10 MiB would
    // give 128 and is held to 40. A size of 0 is handled apart to avoid dividing by it.
    const std::size_t rounds_default =
        raw_size == 0 ? 4 : std::clamp<std::uint64_t>(1342177280ull / raw_size, 4, 40);
    s.rounds = env_usize("FH_ROUNDS", rounds_default);
    s.phrases = env_usize("FH_PHRASES", 65536);
    s.floor = env_usize("FH_FLOOR", 1000);
    // floor divides best_total in the stall test, so 0 can't be let through.
    if (s.floor == 0) {
        if (warnings) warnings->push_back("Warning: FH_FLOOR=0 is invalid; using 1000");
        s.floor = 1000;
    }
    s.mlen = std::min<std::size_t>(env_usize("FH_MLEN", 64), kMaxPhraseBytes);
    s.spec = std::max<std::size_t>(env_usize("FH_SPEC", 2), 1);
    s.pool = env_usize("FH_POOL", 8);
    s.plen = env_usize("FH_PLEN", 24);
    if (s.plen > kMaxPhraseBytes) {
        if (warnings) warnings->push_back(fmt::format("Warning: FH_PLEN={} is invalid (at most 64); using 24", s.plen));
        s.plen = 24;
    }
    return s;
}

std::optional<HuffEncoding> encode_huff_cdic(std::span<const std::string_view> records, std::uint64_t raw_size) {
    std::vector<std::string> warnings;
    const Settings settings = read_settings(raw_size, &warnings);
    // These warnings reach stderr even with debug output off. The debug variable counts as on when
    // it exists, whatever its value.
    for (const auto& w : warnings) std::fprintf(stderr, "%s\n", w.c_str());
    return encode_huff_cdic(records, raw_size, settings, std::getenv("FLINTMOOR_HUFFDIC_DEBUG") != nullptr);
}

std::optional<HuffEncoding> encode_huff_cdic(std::span<const std::string_view> records, std::uint64_t raw_size,
                                             const Settings& settings, bool debug) {
    const auto started = std::chrono::steady_clock::now();
    auto say = [&](const std::string& line) {
        if (debug) std::fprintf(stderr, "%s\n", line.c_str());
    };

    // Each byte value found in the records gets a one-byte symbol, so splitting can fall back on
    // single bytes where no phrase fits. These base symbols stay in the dictionary in all rounds
    // and are numbered before the phrases.
    std::array<bool, 256> present{};
    for (auto r : records)
        for (unsigned char b : r) present[b] = true;
    std::vector<std::string> base;
    for (int b = 0; b < 256; ++b)
        if (present[b]) base.emplace_back(1, static_cast<char>(b));
    // At least one phrase must fit beside the base bytes, so budget below is 1 or more.
    if (base.empty() || base.size() >= settings.phrases) return std::nullopt;
    const std::size_t budget = settings.phrases - base.size();
    const double raw = static_cast<double>(std::max<std::uint64_t>(raw_size, 1));

    // First pool: substrings counted at least 4 times in the sampled records. A substring can only reach 4 when
    // its one-shorter prefix did, so each length counts only where the shorter one qualified.
    const std::size_t stride = std::max<std::uint64_t>(raw_size / 1048576, 1);
    std::vector<std::pair<std::string_view, std::uint64_t>> counted;  // substring, count
    {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> alive;  // (record, start)
        // One record in stride is sampled: a 10 MiB text has stride 10, while one below 2 MiB is
        // sampled in full.
        for (std::size_t r = 0; r < records.size(); r += stride)
            for (std::size_t p = 0; p < records[r].size(); ++p)
                alive.emplace_back(static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(p));
        for (std::size_t len = 2; len <= settings.plen && !alive.empty(); ++len) {
            std::unordered_map<std::string_view, std::uint64_t> counts;
            counts.reserve(alive.size());
            std::vector<std::pair<std::uint32_t, std::uint32_t>> kept;
            for (auto [r, p] : alive)
                if (p + len <= records[r].size()) ++counts[records[r].substr(p, len)];
            // Runs after counting is complete, so a start survives when its substring reached 4 in
            // total. Overlaps count: "aaaaa" holds "aa" four times.
            for (auto [r, p] : alive)
                if (p + len <= records[r].size() && counts[records[r].substr(p, len)] >= 4) kept.emplace_back(r, p);
            for (const auto& [text, n] : counts)
                if (n >= 4) counted.emplace_back(text, n);
            alive = std::move(kept);
        }
    }
    // Ranks by count times (length - 1), roughly the symbols saved over single bytes. 10 uses of 3
    // bytes and 5 uses of 5 bytes both score 20, and the longer goes first. Comparing the bytes
    // last makes the order complete, so the hash map's arbitrary order has no effect.
    std::sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) {
        const std::uint64_t sa = a.second * (a.first.size() - 1), sb = b.second * (b.first.size() - 1);
        if (sa != sb) return sa > sb;
        if (a.first.size() != b.first.size()) return a.first.size() > b.first.size();
        return a.first < b.first;
    });
    std::vector<Candidate> pool;
    std::unordered_set<std::string> in_pool;
    const std::size_t pool_size = std::min(counted.size(), sat_mul(settings.phrases, settings.pool));
    pool.reserve(pool_size);
    for (std::size_t i = 0; i < pool_size; ++i) {
        // Sampled counts are scaled up to the whole text: 7 uses at stride 10 become 70.
        pool.push_back({std::string(counted[i].first), counted[i].second * stride});
        in_pool.insert(pool.back().bytes);
    }
    counted.clear();
    counted.shrink_to_fit();

    std::vector<std::uint32_t> active;
    // The pool is sorted by rank, so its front fills the first dictionary. active holds ascending
    // pool indices, which the comparison at the end of a round relies on.
    for (std::size_t i = 0; i < std::min(budget, pool.size()); ++i) active.push_back(static_cast<std::uint32_t>(i));
    std::vector<std::uint32_t> base_remembered(base.size(), 0);

    std::optional<HuffEncoding> best;
    std::uint64_t best_total = 0;
    int stalls = 0;
    for (std::size_t round = 0;; ++round) {
        for (auto i : active) pool[i].active = true;
        // Symbols: base bytes, then active phrases in pool order.
        const std::size_t symbol_count = base.size() + active.size();
        std::vector<std::string_view> symbols;
        symbols.reserve(symbol_count);
        std::size_t edges = 0;
        for (const auto& b : base) symbols.push_back(b);
        for (auto i : active) symbols.push_back(pool[i].bytes);
        for (auto s : symbols) edges += s.size();
        Trie trie(edges);
        for (std::size_t s = 0; s < symbols.size(); ++s) trie.insert(symbols[s], static_cast<std::uint32_t>(s));

        std::vector<std::uint32_t> costs(symbol_count, 0);
        // Round 0 splits greedily and needs no prices. Later rounds use the length a symbol had
        // when last in the dictionary; a phrase that is new there is priced from its estimated
        // count.
        if (round > 0) {
            for (std::size_t s = 0; s < symbol_count; ++s) {
                const bool is_base = s < base.size();
                const std::uint32_t remembered = is_base ? base_remembered[s] : pool[active[s - base.size()]].remembered;
                if (remembered != 0) {
                    costs[s] = remembered;
                } else if (is_base) {
                    costs[s] = estimate_bits(1, raw);
                } else {
                    const std::uint64_t c = pool[active[s - base.size()]].est_count;
                    costs[s] = c == 0 ? 24 : estimate_bits(static_cast<double>(c), raw);
                }
            }
        }

        std::vector<std::vector<std::uint32_t>> tokens(records.size());
        // char and not bool, because vector<bool> packs flags into shared words, and parallel
        // writes to those would race. Workers write separate elements and just read the trie.
        std::vector<char> ok(records.size(), 1);
        tbb::parallel_for(std::size_t{0}, records.size(), [&](std::size_t r) {
            bool good = true;
            if (round == 0)
                tokenize_greedy(records[r], trie, tokens[r], good);
            else
                tokenize_cheapest(records[r], trie, costs, tokens[r], good);
            ok[r] = good;
        });
        if (std::find(ok.begin(), ok.end(), 0) != ok.end()) return std::nullopt;

        std::vector<std::uint64_t> uses(symbol_count, 0);
        for (const auto& list : tokens)
            for (auto t : list) ++uses[t];
        const std::uint64_t total_uses = std::accumulate(uses.begin(), uses.end(), std::uint64_t{0});

        const std::vector<std::uint32_t> lengths = huffman_lengths(uses);
        // Leaving the loop still returns the best earlier round; in round 0 there is none, so the
        // result is empty.
        if (lengths.empty()) {
            say(fmt::format("huffdic: round {}, no code fits in 32 bits", round));
            break;
        }
        HuffEncoding enc;
        std::vector<std::uint32_t> canonical;
        if (!lay_out(lengths, enc, canonical)) {
            say(fmt::format("huffdic: round {}, code table could not be laid out", round));
            break;
        }

        std::vector<std::uint64_t> record_bits(records.size(), 0);
        tbb::parallel_for(std::size_t{0}, records.size(), [&](std::size_t r) {
            std::uint64_t bits = 0;
            for (auto t : tokens[r]) bits += lengths[t];
            record_bits[r] = bits;
        });
        std::uint64_t text = 0;
        for (auto bits : record_bits) text += (bits + 7) / 8;
        // 2584 is the HUFF record: a 24-byte head and two copies of a 1280-byte table. A phrase
        // adds its bytes, a 2-byte offset and a 2-byte size. CDIC heads aren't counted, so this
        // total compares rounds and isn't the final size.
        std::uint64_t dictionary = 2584;
        for (auto s : symbols) dictionary += s.size() + 4;
        const std::uint64_t total = text + dictionary;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        say(fmt::format("huffdic: round {}, {} phrases, {} symbols, {} bytes ({} text + {} dict), pool {}, {:.1f}s", round,
                        symbol_count, total_uses, total, text, dictionary, pool.size(), seconds));

        bool stopping = false, stalled = false;
        if (best) {
            // A round that came out larger counts as gain 0, as the unsigned difference would
            // wrap. With floor 1000 and a best of 1000000 bytes, a gain below 1000 is a stall.
            // Three in a row end the search; a sufficient gain resets the count.
            const std::uint64_t gain = best_total > total ? best_total - total : 0;
            if (gain < best_total / settings.floor) {
                if (++stalls > 2) stopping = stalled = true;
            } else {
                stalls = 0;
            }
        }
        if (round >= settings.rounds) stopping = true;

        std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs;  // key, count in slot order
        // Has to happen before tokens is moved into the best result below. When stopping, no later
        // round would use the pairs.
        if (!stopping) {
            PairTable table;
            for (const auto& list : tokens) {
                for (std::size_t i = 0; i + 1 < list.size();) {
                    table.add(std::uint64_t{list[i]} << 32 | list[i + 1]);
                    // Equal neighbours are stepped over in twos because a join uses up both: a run
                    // of four counts its pair twice, not three times.
                    i += list[i] == list[i + 1] ? 2 : 1;
                }
            }
            for (std::size_t slot = 0; slot < PairTable::kSlots; ++slot)
                if (table.keys[slot] != 0 && table.counts[slot] >= 4) pairs.emplace_back(table.keys[slot] - 1, table.counts[slot]);
        }

        if (!best || total < best_total) {
            enc.phrases.reserve(symbol_count);
            // Phrases go in canonical order, as the decoder indexes them, while enc.codes and the
            // tokens keep using symbol numbers.
            for (auto s : canonical) enc.phrases.emplace_back(symbols[s]);
            enc.tokens = std::move(tokens);
            best = std::move(enc);
            best_total = total;
        }
        if (stopping) {
            if (stalled) say(fmt::format("huffdic: round {} gained too little, stopping", round));
            break;
        }

        for (std::size_t s = 0; s < base.size(); ++s) base_remembered[s] = lengths[s];
        for (std::size_t k = 0; k < active.size(); ++k) pool[active[k]].remembered = lengths[base.size() + k];

        // Keep the active phrases that pay for themselves.
        std::vector<std::int64_t> values(active.size(), 0);
        tbb::parallel_for(std::size_t{0}, active.size(), [&](std::size_t k) {
            const std::uint32_t symbol = static_cast<std::uint32_t>(base.size() + k);
            const auto& bytes = pool[active[k]].bytes;
            const auto without = cost_of(bytes, trie, lengths, symbol);
            if (!without) {
                // With no other way to write the phrase it has to stay, so it gets the highest
                // value.
                values[k] = std::numeric_limits<std::int64_t>::max();
                return;
            }
            // Bits saved over the uses, less 8 per byte and 32 for offset and size in the
            // dictionary. 100 uses of a 5-byte phrase at 8 bits instead of 14 give 600 - 40 - 32 =
            // 528. The arithmetic is signed because a phrase can cost more than its parts.
            values[k] = static_cast<std::int64_t>(uses[symbol]) *
                            (static_cast<std::int64_t>(*without) - static_cast<std::int64_t>(lengths[symbol])) -
                        8 * static_cast<std::int64_t>(bytes.size()) - 32;
        });
        std::vector<Scored> kept;
        for (std::size_t k = 0; k < active.size(); ++k) {
            if (values[k] <= 0)
                pool[active[k]].dropped = true;
            else
                kept.push_back({values[k], active[k]});
        }

        // New candidates from symbol pairs.
        auto estimate_from = [&](std::uint64_t n) -> std::int64_t {
            if (n == 0 || total_uses == 0) return 24;
            return estimate_bits(static_cast<double>(n), static_cast<double>(total_uses));
        };
        // Joined into a list of their own first: `symbols` views the pool's bytes, which growing the pool would move.
        std::vector<Candidate> joined_pairs;
        for (auto [key, n] : pairs) {
            const auto a = static_cast<std::uint32_t>(key >> 32), b = static_cast<std::uint32_t>(key & 0xFFFFFFFFu);
            const std::size_t joined_len = symbols[a].size() + symbols[b].size();
            if (joined_len > settings.mlen) continue;
            // Weighs the pair's two codes against one new code of estimated length. Lengths 7 and
            // 6, an estimate of 9, 50 uses and 4 bytes give 4 * 50 - 32 - 32 = 136.
            const std::int64_t gain =
                (static_cast<std::int64_t>(lengths[a]) + lengths[b] - estimate_from(n)) * static_cast<std::int64_t>(n) -
                8 * static_cast<std::int64_t>(joined_len) - 32;
            if (gain < 1) continue;
            std::string joined;
            joined.reserve(joined_len);
            joined.append(symbols[a]).append(symbols[b]);
            // Different pairs can join to the same bytes, such as th + e and t + he, and the pool
            // may hold them already, perhaps as dropped. n covers all records, so it isn't scaled
            // by stride.
            if (!in_pool.insert(joined).second) continue;
            joined_pairs.push_back({std::move(joined), n});
        }
        // After this, symbols may point at moved strings and can't be used again in this round.
        // The trie holds numbers instead of views, so scoring with it still works.
        for (auto& c : joined_pairs) pool.push_back(std::move(c));

        // Score the waiting candidates.
        std::vector<std::uint32_t> waiting;
        for (std::size_t i = 0; i < pool.size(); ++i)
            if (!pool[i].active && !pool[i].dropped) waiting.push_back(static_cast<std::uint32_t>(i));
        std::vector<std::int64_t> scores(waiting.size(), 0);
        tbb::parallel_for(std::size_t{0}, waiting.size(), [&](std::size_t k) {
            const Candidate& c = pool[waiting[k]];
            const auto cost = cost_of(c.bytes, trie, lengths, kNoSymbol);
            if (!cost) {
                scores[k] = 0;
                return;
            }
            scores[k] = static_cast<std::int64_t>(c.est_count) * (static_cast<std::int64_t>(*cost) - estimate_from(c.est_count)) -
                        8 * static_cast<std::int64_t>(c.bytes.size()) - 32;
        });
        std::vector<Scored> admitted;
        for (std::size_t k = 0; k < waiting.size(); ++k)
            if (scores[k] > 0) admitted.push_back({scores[k], waiting[k]});
        // Limits how many newcomers enter at once to 1/spec of the active phrases, but at least
        // 64: 60000 active with spec 2 admit 30000. Scores are worked out singly against the
        // present dictionary, so overlapping newcomers can each claim the same saving.
        const std::size_t quota = std::max<std::size_t>(64, active.size() / settings.spec);
        if (admitted.size() > quota) {
            std::partial_sort(admitted.begin(), admitted.begin() + static_cast<std::ptrdiff_t>(quota), admitted.end(), by_value);
            admitted.resize(quota);
        }
        std::vector<Scored> survivors = std::move(kept);
        survivors.insert(survivors.end(), admitted.begin(), admitted.end());
        // Old and new phrases compete for the budget on one scale, bits saved. A phrase cut here
        // isn't marked dropped and can come back in a later round.
        if (survivors.size() > budget) {
            std::partial_sort(survivors.begin(), survivors.begin() + static_cast<std::ptrdiff_t>(budget), survivors.end(), by_value);
            survivors.resize(budget);
        }
        std::vector<std::uint32_t> next_active;
        next_active.reserve(survivors.size());
        for (const auto& s : survivors) next_active.push_back(s.index);
        std::sort(next_active.begin(), next_active.end());
        // Both lists are ascending, so equality means the same phrases with the same symbol
        // numbers.
        if (next_active == active) {
            say(fmt::format("huffdic: round {} changed nothing, stopping", round));
            break;
        }
        for (auto i : active) pool[i].active = false;
        active = std::move(next_active);
    }
    return best;
}

// Writes the codes of one record from the high bit down. Code 1 of length 1 followed by 01 of
// length 2 makes 101, filled with zeros to 0xA0. At most 7 bits wait in acc between codes, so a
// code of up to 32 bits has room. No tokens give an empty string.
std::string pack_codes(std::span<const Code> codes, std::span<const std::uint32_t> tokens) {
    std::string out;
    std::uint64_t acc = 0;
    int bits = 0;
    for (auto t : tokens) {
        const Code c = codes[t];
        acc = (acc << c.length) | (c.value & ((std::uint64_t{1} << c.length) - 1));
        bits += c.length;
        while (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
        acc &= (std::uint64_t{1} << bits) - 1;
    }
    if (bits > 0) out.push_back(static_cast<char>((acc << (8 - bits)) & 0xFF));
    return out;
}

std::string huff_record(const HuffEncoding& enc) {
    std::array<std::uint32_t, 256> cache{};
    for (std::uint32_t p = 0; p < 256; ++p) {
        std::uint32_t entry = 0;
        // A code of up to 8 bits is settled by p alone. The range test uses min and count because
        // max is shifted by phrase position. With min 0, count 2 and max 2 at length 2, p = 0x45
        // has prefix 1 and gets (2 << 8) | 0x80 | 2 = 0x282.
        for (std::uint32_t l = 1; l <= 8 && entry == 0; ++l) {
            const std::uint32_t prefix = p >> (8 - l);
            if (enc.used[l] && enc.min[l] <= prefix && std::uint64_t{prefix} + 1 <= std::uint64_t{enc.min[l]} + enc.count[l])
                entry = (enc.max[l] << 8) | 0x80 | l;
        }
        // For longer codes p gives the length where the decoder's walk begins: the first used one
        // whose left-aligned minimum is no greater than the highest 32-bit value starting with p.
        // With bit 0x80 clear, the decoder takes the maximum from the length table.
        for (std::uint32_t l = 9; l <= 32 && entry == 0; ++l) {
            if (enc.used[l] && ((std::uint64_t{p} + 1) << 24) - 1 >= (std::uint64_t{enc.min[l]} << (32 - l))) entry = l;
        }
        cache[p] = entry == 0 ? 32 : entry;
    }
    std::vector<std::uint32_t> table;  // cache then code-length pairs
    table.insert(table.end(), cache.begin(), cache.end());
    for (std::uint32_t l = 1; l <= 32; ++l) {
        table.push_back(enc.min[l]);
        table.push_back(enc.max[l]);
    }
    std::string out = "HUFF";
    // The head size, then four offsets: the cache at 24, the length pairs at 24 + 1024 = 1048, and
    // the second copies at 1048 + 256 = 1304 and 1304 + 1024 = 2328. They have to change along
    // with the table layout.
    for (std::uint32_t v : {24u, 24u, 1048u, 1304u, 2328u}) put_u32(out, v);
    for (auto v : table) put_u32(out, v);
    // The second copy has the same words, least significant byte first. parse_huff_cdic reads the
    // first copy.
    for (auto v : table)
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
    return out;
}

std::optional<std::vector<std::string>> cdic_records(const HuffEncoding& enc) {
    const std::size_t total = enc.phrases.size();
    std::uint64_t sum = 0;
    for (const auto& p : enc.phrases) sum += p.size() + 2;
    // per becomes the average room for a phrase: its bytes, 2 for the size and 2 for the offset.
    // Phrases of 8 bytes give 12; 16 + 256 * 12 = 3088 fits in 4096 and 512 phrases don't, so bits
    // is 8. Being an average, it doesn't cap the real record size.
    std::uint64_t per = sum / std::max<std::size_t>(total, 1);
    per = std::max<std::uint64_t>(per, 1) + 2;
    unsigned bits = 0;
    for (unsigned b = 0; b <= 11; ++b)
        if (16 + (std::uint64_t{1} << b) * per <= 4096) bits = b;
    const std::size_t group = std::size_t{1} << bits;
    std::vector<std::string> out;
    // Records before the last are filled to exactly 2^bits phrases, because parse_huff_cdic works
    // out the number in each from bits and the total.
    for (std::size_t start = 0; start < total; start += group) {
        const std::size_t n = std::min(group, total - start);
        std::string rec = "CDIC";
        put_u32(rec, 16);
        put_u32(rec, static_cast<std::uint32_t>(total));
        put_u32(rec, bits);
        std::uint64_t offset = 2 * n;
        for (std::size_t j = 0; j < n; ++j) {
            // Long phrases in one group can outgrow a 16-bit offset. No records are returned then,
            // and choose_huffdic declines.
            if (offset > 0xFFFF) return std::nullopt;
            put_u16(rec, static_cast<std::uint16_t>(offset));
            offset += 2 + enc.phrases[start + j].size();
        }
        for (std::size_t j = 0; j < n; ++j) {
            const auto& p = enc.phrases[start + j];
            // The top bit marks plain text, so the decoder copies the phrase without decoding it
            // further.
            put_u16(rec, static_cast<std::uint16_t>(p.size() | 0x8000));
            rec += p;
        }
        out.push_back(std::move(rec));
    }
    return out;
}

// Lists the uncompressed chunk sizes behind a head that carries the number of chunks and the text
// length.
std::string datp_record(std::span<const std::string_view> chunks, std::uint64_t text_length) {
    std::string out = "DATP";
    put_u32(out, 12);
    out.push_back('\x01');
    out.push_back('\x04');
    put_u16(out, static_cast<std::uint16_t>(chunks.size()));
    put_u32(out, static_cast<std::uint32_t>(text_length));
    put_u32(out, 0);
    put_u32(out, 0xFD9D);
    for (auto c : chunks) put_u16(out, static_cast<std::uint16_t>(c.size()));
    return out;
}

// Exactly "1" or "true" switches it on; "TRUE" or "yes" count as off.
bool huffdic_requested() {
    const char* value = std::getenv("FLINTMOOR_HUFFDIC");
    return value != nullptr && (std::string_view(value) == "1" || std::string_view(value) == "true");
}

// An empty result means HUFF/CDIC isn't to be used, whether for size, a short text or a failed
// check. The comparison with palmdoc_size comes last, and status gets a line when it is reached;
// earlier refusals don't write to status.
std::optional<HuffdicText> choose_huffdic(std::string_view text, std::uint64_t palmdoc_size, std::ostream& status) {
    const bool debug = std::getenv("FLINTMOOR_HUFFDIC_DEBUG") != nullptr;
    const std::size_t chunk = mobi::text_record_size(text.size());
    std::vector<std::string_view> chunks;
    for (std::size_t at = 0; at < text.size(); at += chunk) chunks.push_back(text.substr(at, chunk));
    const std::uint64_t raw = text.size();
    // Comes before the length test, so texts too short to encode are dumped as well. Each chunk
    // follows its 4-byte length.
    if (const char* dump = std::getenv("FLINTMOOR_HUFF_DUMP"); dump != nullptr && *dump != '\0') {
        std::ofstream file(dump, std::ios::binary | std::ios::trunc);
        for (auto c : chunks) {
            std::string length;
            put_u32(length, static_cast<std::uint32_t>(c.size()));
            file.write(length.data(), 4);
            file.write(c.data(), static_cast<std::streamsize>(c.size()));
        }
    }
    if (raw < 65536) return std::nullopt;
    auto enc = encode_huff_cdic(chunks, raw);
    if (!enc) return std::nullopt;
    auto cdic = cdic_records(*enc);
    if (!cdic) {
        if (debug) std::fprintf(stderr, "huffdic: declined, round trip failed\n");
        return std::nullopt;
    }
    HuffdicText out;
    out.text_records.resize(enc->tokens.size());
    tbb::parallel_for(std::size_t{0}, enc->tokens.size(),
                      [&](std::size_t r) { out.text_records[r] = pack_codes(enc->codes, enc->tokens[r]); });
    if (out.text_records.size() != chunks.size()) {
        std::fprintf(stderr, "Error: internal error: %zu coded chunks for %zu text chunks\n", out.text_records.size(),
                     chunks.size());
        std::abort();
    }
    out.huff = huff_record(*enc);
    out.cdic = std::move(*cdic);
    std::uint64_t huff = out.huff.size();
    for (const auto& r : out.text_records) huff += r.size();
    for (const auto& r : out.cdic) huff += r.size();
    // Covers the HUFF record, the coded text and the CDIC records. The DATP record is made later
    // and isn't counted.
    out.size = huff;
    if (huff >= raw) {
        if (debug) std::fprintf(stderr, "huffdic: declined on size, %llu vs %llu raw\n", static_cast<unsigned long long>(huff),
                                static_cast<unsigned long long>(raw));
        return std::nullopt;
    }
    // These views point into out, so out.huff and out.cdic must stay unchanged until the check is
    // over. The HUFF record goes first because the call below looks for it at index 0.
    std::vector<std::string_view> dictionary{out.huff};
    for (const auto& r : out.cdic) dictionary.push_back(r);
    bool round_trip = false;
    if (auto tables = huffcdic::parse_huff_cdic(dictionary, 0, 0, static_cast<std::uint32_t>(dictionary.size()))) {
        round_trip = true;
        for (std::size_t r = 0; r < chunks.size() && round_trip; ++r) {
            // The coded chunks carry no trailing entries here, so they go to the decoder as they
            // are. The tables are shared by the chunks, which is why this loop runs in sequence.
            auto decoded = huffcdic::decode_record(*tables, out.text_records[r]);
            round_trip = decoded && *decoded == chunks[r];
        }
    }
    if (!round_trip) {
        if (debug) std::fprintf(stderr, "huffdic: declined, round trip failed\n");
        return std::nullopt;
    }
    if (debug) std::fprintf(stderr, "huffdic: %llu bytes from %llu raw\n", static_cast<unsigned long long>(huff),
                            static_cast<unsigned long long>(raw));
    // huff has to be strictly smaller, so palmdoc_size can't be 0 where the percentage divides by
    // it.
    if (huff < palmdoc_size) {
        status << fmt::format("Compressed text with huffdic: {} bytes, {:.0f}% of PalmDOC's {}\n", huff,
                              static_cast<double>(huff) * 100.0 / static_cast<double>(palmdoc_size), palmdoc_size);
        out.datp = datp_record(chunks, raw);
        return out;
    }
    status << fmt::format("huffdic would be {} bytes against PalmDOC's {}; keeping PalmDOC\n", huff, palmdoc_size);
    return std::nullopt;
}

}  // namespace flintmoor::huffdic_encode
