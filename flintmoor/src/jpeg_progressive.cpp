#include "jpeg_progressive.hpp"
#include "vector_loop.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace flintmoor::image {

namespace {

// Zigzag position to natural position in a block.
constexpr std::array<std::uint8_t, 64> kNatural = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Block rows are waited for in batches; the coefficients of a ring of batches are held at once (more than the
// threads making pixels of them take at a time).
constexpr int kBatch = 4;
constexpr int kRing = 8;
constexpr unsigned kConverters = 4;
constexpr std::chrono::microseconds kSpin{50};
// Smaller pictures are left to libjpeg: starting the threads takes longer than the scans.
constexpr double kSmallest = 1 << 18;

// A Huffman table as a marker defines it.
struct HuffCodes {
    bool defined = false;
    std::array<std::uint8_t, 17> bits{};  // codes of each length, 1 to 16
    std::array<std::uint8_t, 256> vals{};
};

// A table ready for decoding: codes up to kFast bits in one look-up, longer ones by length.
struct HuffTable {
    static constexpr int kFast = 9;
    std::array<std::uint16_t, 1 << kFast> fast{};  // (length << 8) | symbol; 0 when the code is longer
    std::array<std::int32_t, 17> maxcode{};        // the largest code of each length, -1 for none
    std::array<std::int32_t, 17> offset{};         // a code's value index less the code
    std::array<std::uint8_t, 256> vals{};
};

// As libjpeg derives it; a table it refuses (codes past their length's room, a DC symbol over 15) is refused.
bool derive(const HuffCodes& given, bool dc, HuffTable& t) {
    std::array<std::uint8_t, 257> sizes{};
    std::array<std::uint32_t, 257> codes{};
    int n = 0;
    for (int l = 1; l <= 16; ++l)
        for (int i = 0; i < given.bits[l]; ++i) {
            if (n >= 256) return false;
            sizes[n++] = static_cast<std::uint8_t>(l);
        }
    sizes[n] = 0;
    std::uint32_t code = 0;
    int si = sizes[0];
    for (int p = 0; sizes[p];) {
        while (sizes[p] == si) codes[p++] = code++;
        if (code >= (1u << si)) return false;
        code <<= 1;
        ++si;
    }
    for (int p = 0, l = 1; l <= 16; ++l) {
        if (given.bits[l]) {
            t.offset[l] = p - static_cast<std::int32_t>(codes[p]);
            p += given.bits[l];
            t.maxcode[l] = static_cast<std::int32_t>(codes[p - 1]);
        } else {
            t.maxcode[l] = -1;
        }
    }
    t.vals = given.vals;
    if (dc)
        for (int i = 0; i < n; ++i)
            if (given.vals[i] > 15) return false;
    t.fast.fill(0);
    for (int p = 0; p < n; ++p) {
        const int l = sizes[p];
        if (l > HuffTable::kFast) break;
        const std::uint32_t first = codes[p] << (HuffTable::kFast - l), count = 1u << (HuffTable::kFast - l);
        for (std::uint32_t i = 0; i < count; ++i)
            t.fast[first + i] = static_cast<std::uint16_t>((l << 8) | given.vals[p]);
    }
    return true;
}

// The bits of one scan's entropy-coded data, its stuffed zero bytes taken out. Past the end come zero bits, as
// libjpeg gives; reading any of them makes the scan damaged.
class Bits {
public:
    Bits(const std::uint8_t* p, const std::uint8_t* end) : p_(p), end_(end) {}

    // The next Huffman symbol; -1 for a code the table does not have.
    int symbol(const HuffTable& t) {
        if (count_ < 16) refill();
        const auto peek = static_cast<std::uint32_t>(buf_ >> 48);
        if (const std::uint16_t e = t.fast[peek >> (16 - HuffTable::kFast)]) {
            skip(e >> 8);
            return e & 0xFF;
        }
        for (int l = HuffTable::kFast + 1; l <= 16; ++l) {
            const auto code = static_cast<std::int32_t>(peek >> (16 - l));
            if (code <= t.maxcode[l]) {
                skip(l);
                return t.vals[static_cast<std::uint8_t>(code + t.offset[l])];
            }
        }
        return -1;
    }
    // `n` bits, 1 to 16.
    std::uint32_t get(int n) {
        if (count_ < n) refill();
        const auto v = static_cast<std::uint32_t>(buf_ >> (64 - n));
        skip(n);
        return v;
    }
    int bit() { return static_cast<int>(get(1)); }
    // Whether no bit past the data was read.
    bool within() const { return 8 * static_cast<long>(padding_) <= count_; }

private:
    void skip(int n) {
        buf_ <<= n;
        count_ -= n;
    }
    void refill() {
        while (count_ <= 56) {
            std::uint8_t b = 0;
            if (p_ < end_) {
                b = *p_++;
                if (b == 0xFF) ++p_;  // the zero stuffed after it
            } else {
                ++padding_;
            }
            buf_ |= static_cast<std::uint64_t>(b) << (56 - count_);
            count_ += 8;
        }
    }
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::uint64_t buf_ = 0;  // left-aligned
    int count_ = 0;
    std::size_t padding_ = 0;  // zero bytes given past the end, still counted in count_ while unread
};

constexpr int extend(std::uint32_t v, int s) {
    return v < (1u << (s - 1)) ? static_cast<int>(v) + static_cast<int>((~0u << s) + 1) : static_cast<int>(v);
}

struct Component {
    int id = 0;
    int table = 0;  // its quantisation table
    bool latched = false;
    std::array<std::int32_t, 64> quant{};  // natural order, latched at the component's first scan as libjpeg does
    std::int16_t* coefs = nullptr;         // 64 a block, natural order, blocks in rows
    // A block's nonzero AC coefficients, a bit per zigzag position: refinement visits only those. Scans of
    // other coefficients of the component may run beside one another: each adds its bits once a block.
    std::uint64_t* nonzero = nullptr;
};

struct Scan {
    std::vector<int> comps;  // indices into the frame's components, in the scan's order
    int ss = 0, se = 0, ah = 0, al = 0;
    std::array<HuffTable, 4> tables;  // per component of the scan: DC (first DC scans) or AC
    const std::uint8_t* data = nullptr;
    const std::uint8_t* end = nullptr;
    std::vector<int> after;  // earlier scans of the same coefficients
};

// Anonymous memory whose pages the kernel gives zeroed.
struct Pages {
    void* p = MAP_FAILED;
    std::size_t size = 0;
    explicit Pages(std::size_t n) : size(n) {
        if (n) p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    ~Pages() {
        if (p != MAP_FAILED) ::munmap(p, size);
    }
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;
    bool ok() const { return p != MAP_FAILED; }
};

// The frame and scans read from the markers; false for anything this does not take.
struct Parsed {
    int width = 0, height = 0;
    std::vector<Component> comps;
    std::vector<Scan> scans;
};

bool parse(std::string_view bytes, Parsed& out) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t n = bytes.size();
    if (n < 4 || b[0] != 0xFF || b[1] != 0xD8) return false;
    std::array<std::array<std::int32_t, 64>, 4> quant{};
    std::array<bool, 4> quant_defined{};
    std::array<HuffCodes, 4> dc_codes, ac_codes;
    bool frame = false, ended = false;
    std::size_t at = 2;
    // coefficient bits known per component: -1 none yet, else the lowest bit coded so far
    std::vector<std::array<int, 64>> known;
    while (!ended) {
        if (at >= n || b[at] != 0xFF) return false;
        while (at < n && b[at] == 0xFF) ++at;
        if (at >= n) return false;
        const std::uint8_t marker = b[at++];
        if (marker == 0xD9) {
            ended = true;
            break;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) return false;
        if (at + 2 > n) return false;
        const std::size_t length = (static_cast<std::size_t>(b[at]) << 8) | b[at + 1];
        if (length < 2 || at + length > n) return false;
        const std::uint8_t* seg = b + at + 2;
        const std::size_t seg_len = length - 2;
        at += length;
        if ((marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE) continue;
        switch (marker) {
            case 0xDB: {  // quantisation tables
                std::size_t i = 0;
                while (i < seg_len) {
                    const int pq = seg[i] >> 4, tq = seg[i] & 15;
                    if (tq > 3 || pq > 1) return false;
                    ++i;
                    if (i + 64 * (pq + 1) > seg_len) return false;
                    for (int k = 0; k < 64; ++k) {
                        const std::int32_t v = pq ? (seg[i + 2 * k] << 8) | seg[i + 2 * k + 1] : seg[i + k];
                        quant[tq][kNatural[k]] = v;
                    }
                    i += 64 * (pq + 1);
                    quant_defined[tq] = true;
                }
                break;
            }
            case 0xC4: {  // Huffman tables
                std::size_t i = 0;
                while (i < seg_len) {
                    const int tc = seg[i] >> 4, th = seg[i] & 15;
                    if (tc > 1 || th > 3 || i + 17 > seg_len) return false;
                    HuffCodes codes;
                    int count = 0;
                    for (int l = 1; l <= 16; ++l) count += codes.bits[l] = seg[i + l];
                    i += 17;
                    if (count > 256 || i + count > seg_len) return false;
                    std::copy(seg + i, seg + i + count, codes.vals.begin());
                    i += count;
                    codes.defined = true;
                    (tc ? ac_codes : dc_codes)[th] = codes;
                }
                break;
            }
            case 0xDD:  // restart interval: only none is taken
                if (seg_len != 2 || seg[0] != 0 || seg[1] != 0) return false;
                break;
            case 0xC2: {  // progressive, Huffman coded
                if (frame || seg_len < 6) return false;
                frame = true;
                if (seg[0] != 8) return false;
                out.height = (seg[1] << 8) | seg[2];
                out.width = (seg[3] << 8) | seg[4];
                const int nc = seg[5];
                if (out.width < 1 || out.height < 1 || (nc != 1 && nc != 3) || seg_len != 6u + 3u * nc) return false;
                for (int c = 0; c < nc; ++c) {
                    Component comp;
                    comp.id = seg[6 + 3 * c];
                    if (seg[7 + 3 * c] != 0x11) return false;  // every component at full resolution
                    comp.table = seg[8 + 3 * c];
                    if (comp.table > 3) return false;
                    for (const auto& other : out.comps)
                        if (other.id == comp.id) return false;
                    out.comps.push_back(comp);
                }
                known.assign(nc, {});
                for (auto& k : known) k.fill(-1);
                break;
            }
            case 0xDA: {  // a scan
                if (!frame || seg_len < 1) return false;
                const int ns = seg[0];
                if (ns < 1 || ns > static_cast<int>(out.comps.size()) || seg_len != 4u + 2u * ns) return false;
                Scan scan;
                scan.ss = seg[1 + 2 * ns];
                scan.se = seg[2 + 2 * ns];
                scan.ah = seg[3 + 2 * ns] >> 4;
                scan.al = seg[3 + 2 * ns] & 15;
                const bool dc = scan.ss == 0;
                if (dc ? scan.se != 0 : (scan.se < scan.ss || scan.se > 63 || ns != 1)) return false;
                if (scan.al > 13 || (scan.ah != 0 && scan.al != scan.ah - 1)) return false;
                for (int j = 0; j < ns; ++j) {
                    const int id = seg[1 + 2 * j];
                    const auto it = std::find_if(out.comps.begin(), out.comps.end(), [&](const Component& c) { return c.id == id; });
                    if (it == out.comps.end()) return false;
                    const int ci = static_cast<int>(it - out.comps.begin());
                    if (std::find(scan.comps.begin(), scan.comps.end(), ci) != scan.comps.end()) return false;
                    scan.comps.push_back(ci);
                    const int td = seg[2 + 2 * j] >> 4, ta = seg[2 + 2 * j] & 15;
                    if (td > 3 || ta > 3) return false;
                    if (dc && scan.ah == 0) {
                        if (!dc_codes[td].defined || !derive(dc_codes[td], true, scan.tables[j])) return false;
                    } else if (!dc) {
                        if (!ac_codes[ta].defined || !derive(ac_codes[ta], false, scan.tables[j])) return false;
                    }
                    Component& comp = *it;
                    if (!comp.latched) {
                        if (!quant_defined[comp.table]) return false;
                        comp.quant = quant[comp.table];
                        comp.latched = true;
                    }
                    // Each coefficient's bits in order, from the top: the progression libjpeg reads without doubt.
                    auto& bits = known[ci];
                    if (!dc && bits[0] < 0) return false;
                    for (int k = scan.ss; k <= scan.se; ++k) {
                        if (scan.ah == 0 ? bits[k] != -1 : bits[k] != scan.ah) return false;
                        bits[k] = scan.al;
                    }
                }
                // The coded data runs to the next marker.
                std::size_t e = at;
                while (e + 1 < n && !(b[e] == 0xFF && b[e + 1] != 0)) ++e;
                if (e + 1 >= n) return false;
                if (b[e + 1] >= 0xD0 && b[e + 1] <= 0xD7) return false;
                scan.data = b + at;
                scan.end = b + e;
                at = e;
                // Earlier scans it follows: of one of its components, over coefficients it also covers.
                for (std::size_t s = 0; s < out.scans.size(); ++s) {
                    const Scan& o = out.scans[s];
                    const bool shared = std::any_of(o.comps.begin(), o.comps.end(), [&](int c) {
                        return std::find(scan.comps.begin(), scan.comps.end(), c) != scan.comps.end();
                    });
                    if (shared && o.ss <= scan.se && scan.ss <= o.se) scan.after.push_back(static_cast<int>(s));
                }
                out.scans.push_back(std::move(scan));
                break;
            }
            default: return false;  // another frame type, arithmetic coding, a line count, ...
        }
    }
    if (!frame || out.scans.empty()) return false;
    for (const auto& bits : known)
        for (int k = 0; k < 64; ++k)
            if (bits[k] != 0) return false;  // a coefficient left with bits uncoded
    return true;
}

// Where the decode stands, in batches of block rows. Coefficients are held for a ring of batches: a batch's slot
// is taken by the batch one ring further on once its pixels are made (and the slot cleared). Each scan counts the
// batches it has finished; each slot holds the batch it is for.
struct Progress {
    Progress(std::size_t scans, int ring) : batches(scans), slots(static_cast<std::size_t>(ring)) {
        for (int i = 0; i < ring; ++i) slots[static_cast<std::size_t>(i)].store(i);
    }
    std::vector<std::atomic<int>> batches;
    std::vector<std::atomic<int>> slots;
    std::atomic<bool> failed = false;
    static constexpr int kGiveUp = 1 << 28;

    static void raise(std::atomic<int>& a, int by) {
        a.fetch_add(by, std::memory_order_release);
        a.notify_all();
    }
    void batch_done(std::size_t scan) { raise(batches[scan], 1); }
    void slot_free(int batch) { raise(slots[static_cast<std::size_t>(batch) % slots.size()], static_cast<int>(slots.size())); }
    // Once, whoever fails: every waiter wakes and sees it.
    void fail() {
        if (failed.exchange(true)) return;
        for (auto& r : batches) raise(r, kGiveUp);
        for (auto& r : slots) raise(r, kGiveUp);
    }
    // Until `a` reaches `count`; false when the decode failed.
    // A short spin first: a sleeping thread takes longer to wake than a batch takes.
    bool wait(std::atomic<int>& a, int count) {
        if (a.load(std::memory_order_acquire) < count) {
            const auto until = std::chrono::steady_clock::now() + kSpin;
            for (int i = 1; a.load(std::memory_order_acquire) < count; ++i) {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
                if (i % 64 == 0 && std::chrono::steady_clock::now() > until) break;
            }
        }
        for (int v = a.load(std::memory_order_acquire); v < count; v = a.load(std::memory_order_acquire))
            a.wait(v, std::memory_order_acquire);
        return !failed.load(std::memory_order_acquire);
    }
    bool wait_batches(std::size_t scan, int count) { return wait(batches[scan], count); }
    bool wait_slot(int batch) { return wait(slots[static_cast<std::size_t>(batch) % slots.size()], batch); }
};

// One scan over the blocks, in the order the data gives them, following the scans it comes after row by row.
bool decode_scan(const Scan& scan, std::size_t index, std::vector<Component>& comps, int bw, int bh, Progress& progress) {
    Bits bits(scan.data, scan.end);
    const int ns = static_cast<int>(scan.comps.size());
    std::array<int, 4> pred{};
    unsigned eobrun = 0;
    const bool dc = scan.ss == 0;
    const int ss = scan.ss, se = scan.se, al = scan.al;
    const int p1 = 1 << al, m1 = -(1 << al);
    const int ring = static_cast<int>(progress.slots.size()) * kBatch;  // rows
    for (int row = 0; row < bh; ++row) {
        if (row % kBatch == 0) {
            const int batch = row / kBatch;
            if (!progress.wait_slot(batch)) return false;
            for (int dep : scan.after)
                if (!progress.wait_batches(static_cast<std::size_t>(dep), batch + 1)) return false;
        }
        for (int col = 0; col < bw; ++col) {
            const std::size_t block = static_cast<std::size_t>(row % ring) * bw + col;
            for (int j = 0; j < ns; ++j) {
                std::int16_t* coef = comps[scan.comps[j]].coefs + block * 64;
                if (dc) {
                    if (scan.ah == 0) {
                        const int s = bits.symbol(scan.tables[j]);
                        if (s < 0) return false;
                        int diff = 0;
                        if (s) diff = extend(bits.get(s), s);
                        pred[j] += diff;
                        const long v = static_cast<long>(pred[j]) * p1;
                        if (v < SHRT_MIN || v > SHRT_MAX) return false;
                        coef[0] = static_cast<std::int16_t>(v);
                    } else if (bits.bit()) {
                        coef[0] = static_cast<std::int16_t>(coef[0] | p1);
                    }
                } else if (scan.ah == 0) {
                    if (eobrun > 0) {
                        --eobrun;
                        continue;
                    }
                    std::uint64_t added = 0;
                    for (int k = ss; k <= se; ++k) {
                        const int rs = bits.symbol(scan.tables[j]);
                        if (rs < 0) return false;
                        const int r = rs >> 4, s = rs & 15;
                        if (s) {
                            k += r;
                            if (k > se) return false;
                            const long v = static_cast<long>(extend(bits.get(s), s)) * p1;
                            if (v < SHRT_MIN || v > SHRT_MAX) return false;
                            coef[kNatural[k]] = static_cast<std::int16_t>(v);
                            added |= std::uint64_t{1} << k;
                        } else if (r == 15) {
                            k += 15;
                        } else {
                            eobrun = 1u << r;
                            if (r) eobrun += bits.get(r);
                            --eobrun;
                            break;
                        }
                    }
                    if (added) std::atomic_ref(comps[scan.comps[j]].nonzero[block]).fetch_or(added, std::memory_order_relaxed);
                } else {
                    std::atomic_ref nonzero_ref(comps[scan.comps[j]].nonzero[block]);
                    std::uint64_t nonzero = nonzero_ref.load(std::memory_order_relaxed);
                    const std::uint64_t before = nonzero;
                    const std::uint64_t band = se == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (se + 1)) - 1;
                    // A correction bit for each nonzero coefficient from `from` up to (not including) `to`.
                    auto correct = [&](int from, int to) {
                        std::uint64_t m = nonzero & band & (~std::uint64_t{0} << std::min(from, 63));
                        if (from > 63) m = 0;
                        if (to <= 63) m &= (std::uint64_t{1} << to) - 1;
                        for (; m; m &= m - 1) {
                            std::int16_t& c = coef[kNatural[std::countr_zero(m)]];
                            if (bits.bit() && (c & p1) == 0) c = static_cast<std::int16_t>(c + (c >= 0 ? p1 : m1));
                        }
                    };
                    int k = ss;
                    if (eobrun == 0) {
                        for (; k <= se; ++k) {
                            const int rs = bits.symbol(scan.tables[j]);
                            if (rs < 0) return false;
                            int r = rs >> 4, s = rs & 15;
                            if (s) {
                                if (s != 1) return false;
                                s = bits.bit() ? p1 : m1;
                            } else if (r != 15) {
                                eobrun = 1u << r;
                                if (r) eobrun += bits.get(r);
                                break;
                            }
                            // Past r zero coefficients (correcting the nonzero ones on the way) to the next zero.
                            std::uint64_t zeros = ~nonzero & band & (~std::uint64_t{0} << k);
                            for (; r > 0 && zeros; --r) zeros &= zeros - 1;
                            const int at = zeros ? std::countr_zero(zeros) : se + 1;
                            correct(k, at);
                            k = at;
                            if (s) {
                                if (k > se) return false;
                                coef[kNatural[k]] = static_cast<std::int16_t>(s);
                                nonzero |= std::uint64_t{1} << k;
                            }
                        }
                    }
                    if (eobrun > 0) {
                        correct(k, se + 1);
                        --eobrun;
                    }
                    if (nonzero != before) nonzero_ref.fetch_or(nonzero, std::memory_order_relaxed);
                }
            }
        }
        if (!bits.within() || progress.failed.load(std::memory_order_relaxed)) return false;
        if (row % kBatch == kBatch - 1 || row == bh - 1) progress.batch_done(index);
    }
    return eobrun == 0;
}

constexpr int kConstBits = 13, kPass1Bits = 2;
constexpr std::int32_t F0298 = 2446, F0390 = 3196, F0541 = 4433, F0765 = 6270, F0899 = 7373, F1175 = 9633,
                       F1501 = 12299, F1847 = 15137, F1961 = 16069, F2053 = 16819, F2562 = 20995, F3072 = 25172;

using V8 = std::int32_t __attribute__((vector_size(32)));
using V8s = std::int16_t __attribute__((vector_size(16)));
using V16s = std::int16_t __attribute__((vector_size(32)));
using V32b = std::uint8_t __attribute__((vector_size(32)));

[[gnu::always_inline]] inline void transpose(V8 (&m)[8]) {
    V8 t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = __builtin_shufflevector(m[i], m[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[i + 1] = __builtin_shufflevector(m[i], m[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (int i = 0; i < 8; i += 4)
        for (int j = 0; j < 2; ++j) {
            u[i + 2 * j] = __builtin_shufflevector(t[i + j], t[i + j + 2], 0, 1, 8, 9, 4, 5, 12, 13);
            u[i + 2 * j + 1] = __builtin_shufflevector(t[i + j], t[i + j + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        }
    for (int i = 0; i < 4; ++i) {
        m[i] = __builtin_shufflevector(u[i], u[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        m[i + 4] = __builtin_shufflevector(u[i], u[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

// One pass of libjpeg's accurate integer inverse DCT over eight lines at once (a lane each): `d` the inputs by
// position, the outputs descaled by `shift` into `o` by position.
[[gnu::always_inline]] inline void idct_pass(const V8 (&d)[8], V8 (&o)[8], int shift) {
    V8 z2 = d[2], z3 = d[6];
    V8 z1 = (z2 + z3) * F0541;
    V8 tmp2 = z1 + z3 * -F1847;
    V8 tmp3 = z1 + z2 * F0765;
    V8 tmp0 = (d[0] + d[4]) << kConstBits;
    V8 tmp1 = (d[0] - d[4]) << kConstBits;
    const V8 tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3, tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
    tmp0 = d[7];
    tmp1 = d[5];
    tmp2 = d[3];
    tmp3 = d[1];
    z1 = tmp0 + tmp3;
    z2 = tmp1 + tmp2;
    z3 = tmp0 + tmp2;
    V8 z4 = tmp1 + tmp3;
    const V8 z5 = (z3 + z4) * F1175;
    tmp0 *= F0298;
    tmp1 *= F2053;
    tmp2 *= F3072;
    tmp3 *= F1501;
    z1 *= -F0899;
    z2 *= -F2562;
    z3 *= -F1961;
    z4 *= -F0390;
    z3 += z5;
    z4 += z5;
    tmp0 += z1 + z3;
    tmp1 += z2 + z4;
    tmp2 += z2 + z3;
    tmp3 += z1 + z4;
    const V8 round = V8{} + (1 << (shift - 1));
    o[0] = (tmp10 + tmp3 + round) >> shift;
    o[7] = (tmp10 - tmp3 + round) >> shift;
    o[1] = (tmp11 + tmp2 + round) >> shift;
    o[6] = (tmp11 - tmp2 + round) >> shift;
    o[2] = (tmp12 + tmp1 + round) >> shift;
    o[5] = (tmp12 - tmp1 + round) >> shift;
    o[3] = (tmp13 + tmp0 + round) >> shift;
    o[4] = (tmp13 - tmp0 + round) >> shift;
}

// libjpeg's accurate integer inverse DCT of `count` blocks side by side into 8 rows of `stride` bytes, with its
// range limit. False when a value is where its vector and plain code could disagree (16-bit lanes, the wrapping
// range limit): such a picture is left to it.
FLINTMOOR_VECTOR_LOOP bool idct_row(const std::int16_t* blocks, int count, const std::int32_t* quant, std::uint8_t* out,
                                    std::size_t stride) {
    V8 q[8];
    for (int r = 0; r < 8; ++r) std::memcpy(&q[r], quant + r * 8, sizeof(V8));
    V8 bad{};
    const V8 wide = V8{} + 8191, limit = V8{} + 511;
    for (int b = 0; b < count; ++b, blocks += 64, out += 8) {
        V8 d[8], w[8];
        for (int r = 0; r < 8; ++r) {
            V8s in;
            std::memcpy(&in, blocks + r * 8, sizeof(in));
            d[r] = __builtin_convertvector(in, V8) * q[r];
            bad |= (d[r] > wide) | (d[r] < -wide);
        }
        idct_pass(d, w, kConstBits - kPass1Bits);  // down the columns
        for (int r = 0; r < 8; ++r) bad |= (w[r] > wide) | (w[r] < -wide);
        transpose(w);
        idct_pass(w, d, kConstBits + kPass1Bits + 3);  // along the rows
        transpose(d);
        V16s h[8];
        for (int r = 0; r < 8; ++r) {
            bad |= (d[r] > limit) | (d[r] < -limit - 1);
            V8 v = d[r] + 128;
            v = v < 0 ? 0 : v;
            v = v > 255 ? 255 : v;
            std::memcpy(&h[r], &v, sizeof(v));
        }
        // Each value's low byte, row by row.
        for (int r = 0; r < 8; r += 4) {
            const V16s a = __builtin_shufflevector(h[r], h[r + 1], 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
            const V16s b = __builtin_shufflevector(h[r + 2], h[r + 3], 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
            const V32b px = __builtin_shufflevector(reinterpret_cast<const V32b&>(a), reinterpret_cast<const V32b&>(b), 0, 2, 4, 6, 8,
                                                    10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38, 40, 42, 44, 46,
                                                    48, 50, 52, 54, 56, 58, 60, 62);
            for (int i = 0; i < 4; ++i) std::memcpy(out + (r + i) * stride, reinterpret_cast<const std::uint8_t*>(&px) + 8 * i, 8);
        }
    }
    for (int i = 0; i < 8; ++i)
        if (bad[i]) return false;
    return true;
}

// libjpeg's YCbCr to RGB in 16-bit fixed point (its tables' values, computed), as canvas words.
FLINTMOOR_VECTOR_LOOP void ycc_row(const std::uint8_t* luma, const std::uint8_t* cb, const std::uint8_t* cr, std::uint32_t* o, int n) {
    for (int x = 0; x < n; ++x) {
        const std::int32_t l = luma[x], b = cb[x] - 128, r = cr[x] - 128;
        const std::int32_t red = std::clamp(l + ((91881 * r + 32768) >> 16), 0, 255);
        const std::int32_t green = std::clamp(l + ((-22554 * b - 46802 * r + 32768) >> 16), 0, 255);
        const std::int32_t blue = std::clamp(l + ((116130 * b + 32768) >> 16), 0, 255);
        o[x] = 0xFF000000u | static_cast<std::uint32_t>(red << 16) | static_cast<std::uint32_t>(green << 8) | static_cast<std::uint32_t>(blue);
    }
}

FLINTMOOR_VECTOR_LOOP void gray_row(const std::uint8_t* luma, std::uint32_t* o, int n) {
    for (int x = 0; x < n; ++x) o[x] = 0xFF000000u | 0x010101u * luma[x];
}

}  // namespace

std::optional<Words> decode_progressive_words(std::string_view bytes, double max_pixels) {
    Parsed f;
    if (!parse(bytes, f)) return std::nullopt;
    const int w = f.width, h = f.height;
    if (static_cast<double>(w) * h > max_pixels || static_cast<double>(w) * h < kSmallest) return std::nullopt;
    const int bw = (w + 7) / 8, bh = (h + 7) / 8;
    const int batches = (bh + kBatch - 1) / kBatch, ring = std::min(batches, kRing);
    const std::size_t per_comp = static_cast<std::size_t>(bw) * ring * kBatch * 64;
    const std::size_t nc = f.comps.size();
    const std::size_t ring_blocks = static_cast<std::size_t>(bw) * ring * kBatch;
    Pages coefs(per_comp * nc * sizeof(std::int16_t) + ring_blocks * nc * sizeof(std::uint64_t));
    if (!coefs.ok()) return std::nullopt;
    // Present before the scans start: they would all fault on the same few page tables, each page twice (read,
    // then written). The pixels' pages are left to the converters' first writes: making them present beside the
    // decode held up the loading of the drawing library, which goes on meanwhile, more than it saved.
    ::madvise(coefs.p, coefs.size, MADV_POPULATE_WRITE);
    auto* masks = reinterpret_cast<std::uint64_t*>(static_cast<std::int16_t*>(coefs.p) + per_comp * nc);
    for (std::size_t c = 0; c < nc; ++c) {
        f.comps[c].coefs = static_cast<std::int16_t*>(coefs.p) + c * per_comp;
        f.comps[c].nonzero = masks + c * ring_blocks;
    }
    Words out{w, h, std::make_unique_for_overwrite<std::uint32_t[]>(static_cast<std::size_t>(w) * h)};
    Progress progress(f.scans.size(), ring);
    const unsigned converters = std::clamp(std::thread::hardware_concurrency(), 1u, kConverters);
    // Made here: an allocation on another thread (a new heap, say) would wait for the pages being made present.
    const std::size_t stride = static_cast<std::size_t>(bw) * 8;
    std::vector<std::uint8_t> strips(converters * stride * 8 * nc);
    {
        std::vector<std::jthread> threads;
        threads.reserve(f.scans.size() + converters);
        // A thread that cannot be started fails the decode: those started end, and libjpeg decodes the picture.
        auto start = [&](auto work) {
            if (progress.failed) return;
            try {
                threads.emplace_back(std::move(work));
            } catch (const std::system_error&) {
                progress.fail();
            }
        };
        for (std::size_t s = 0; s < f.scans.size(); ++s)
            start([&, s] {
                if (!decode_scan(f.scans[s], s, f.comps, bw, bh, progress)) progress.fail();
            });
        // Block rows to pixels as the last scan passes them, each converter every so many batches.
        for (unsigned t = 0; t < converters; ++t)
            start([&, t] {
                std::uint8_t* strip = strips.data() + t * stride * 8 * nc;
                for (int batch = static_cast<int>(t); batch < batches; batch += static_cast<int>(converters)) {
                    for (std::size_t s = 0; s < f.scans.size(); ++s)
                        if (!progress.wait_batches(s, batch + 1)) return;
                    for (int row = batch * kBatch; row < std::min(bh, (batch + 1) * kBatch); ++row) {
                        for (std::size_t c = 0; c < nc; ++c) {
                            std::int16_t* blocks = f.comps[c].coefs + static_cast<std::size_t>(row % (ring * kBatch)) * bw * 64;
                            if (!idct_row(blocks, bw, f.comps[c].quant.data(), strip + c * stride * 8, stride))
                                return progress.fail();
                            std::memset(blocks, 0, static_cast<std::size_t>(bw) * 64 * sizeof(std::int16_t));
                            std::memset(f.comps[c].nonzero + static_cast<std::size_t>(row % (ring * kBatch)) * bw, 0,
                                        static_cast<std::size_t>(bw) * sizeof(std::uint64_t));
                        }
                        const int y_end = std::min(h, row * 8 + 8);
                        for (int y = row * 8; y < y_end; ++y) {
                            const std::size_t line = static_cast<std::size_t>(y - row * 8) * stride;
                            std::uint32_t* o = out.px.get() + static_cast<std::size_t>(y) * w;
                            if (nc == 1)
                                gray_row(strip + line, o, w);
                            else
                                ycc_row(strip + line, strip + stride * 8 + line, strip + 2 * stride * 8 + line, o, w);
                        }
                    }
                    progress.slot_free(batch);
                }
            });
    }
    if (progress.failed) return std::nullopt;
    return out;
}

}  // namespace flintmoor::image
