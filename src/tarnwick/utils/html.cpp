// HTML shrinking for model prompts.
//
// The cleaning is defined by four substitutions applied one after another (script, style and noscript
// elements, then comments, each replaced by one space), then a white-space collapse, a cut and a trim.
// A regular-expression engine needs quadratic time for them on an unclosed "<script" followed by many
// ">"; this file gets the identical result in linear time:
//
// * Every opening and closing mark starts with "<" (except "-->") and holds no space, so a mark seen in
//   the text after a substitution is a run of original characters that the substitution kept. The
//   passes therefore never rebuild the text: they run on the original over a sorted list of removed
//   intervals, and one scan up front lists every "<" that begins a mark.
// * A block whose closing mark is missing means no later block of that kind can close either (its first
//   ">" and so its search start can only lie further right), so a pass ends at the first such block.
// * Letter case follows the interpreter's rules: "s" also matches U+017F, "i" also U+0130 and U+0131.
#include "tarnwick/core.hpp"

#include <cstring>
#include <memory>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define TARNWICK_HTML_SSE2 1
#endif

namespace {

namespace tw = tarnwick;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

template <typename C>
inline bool same_letter(C c, char lower) {
  const std::uint32_t u = c;
  if (u == static_cast<unsigned char>(lower)) return true;
  if (lower < 'a' || lower > 'z') return false;
  if (u == static_cast<unsigned char>(lower - ('a' - 'A'))) return true;
  if (lower == 's') return u == 0x17F;
  if (lower == 'i') return u == 0x130 || u == 0x131;
  return false;
}

template <typename C>
inline bool matches_at(const C* s, std::size_t n, std::size_t pos, const char* word, std::size_t len) {
  if (n - pos < len) return false;
  for (std::size_t k = 0; k < len; ++k)
    if (!same_letter(s[pos + k], word[k])) return false;
  return true;
}

#ifdef TARNWICK_HTML_SSE2
// Every lane set to `c`, at the width of the code unit.
template <typename C>
inline __m128i splat(unsigned c) {
  if (sizeof(C) == 1) return _mm_set1_epi8(static_cast<char>(c));
  if (sizeof(C) == 2) return _mm_set1_epi16(static_cast<short>(c));
  return _mm_set1_epi32(static_cast<int>(c));
}

// Lanes equal to `c`, at the width of the code unit.
template <typename C>
inline __m128i equal_lanes(__m128i b, unsigned c) {
  if (sizeof(C) == 1) return _mm_cmpeq_epi8(b, splat<C>(c));
  if (sizeof(C) == 2) return _mm_cmpeq_epi16(b, splat<C>(c));
  return _mm_cmpeq_epi32(b, splat<C>(c));
}

// One bit per code unit from a lane mask.
template <typename C>
inline unsigned lane_bits(__m128i lanes) {
  const __m128i zero = _mm_setzero_si128();
  if (sizeof(C) == 1) return static_cast<unsigned>(_mm_movemask_epi8(lanes));
  if (sizeof(C) == 2) return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(lanes, zero)));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(_mm_packs_epi32(lanes, zero), zero)));
}
#endif

// Calls f(i) for every i in [from, n) with s[i] == ch, in order, until f returns false.
template <typename C, typename F>
void for_each_char(const C* s, std::size_t from, std::size_t n, C ch, F&& f) {
  std::size_t i = from;
#ifdef TARNWICK_HTML_SSE2
  constexpr std::size_t per_block = 16 / sizeof(C);
  for (; i + per_block <= n; i += per_block) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    for (unsigned mask = lane_bits<C>(equal_lanes<C>(block, ch)); mask; mask &= mask - 1)
      if (!f(i + static_cast<unsigned>(__builtin_ctz(mask)))) return;
  }
#endif
  for (; i < n; ++i)
    if (s[i] == ch && !f(i)) return;
}

// Removed stretches of the original text, sorted and disjoint; each reads as one space.
struct Interval {
  std::size_t begin, end;
};
using Intervals = std::vector<Interval>;

// Answers "is this position removed?" for positions that only grow.
class CoverCursor {
 public:
  explicit CoverCursor(const Intervals& r) : r_(r) {}
  // The end of the interval holding pos, or kNone when pos is kept.
  std::size_t covering_end(std::size_t pos) {
    while (i_ < r_.size() && r_[i_].end <= pos) ++i_;
    return (i_ < r_.size() && r_[i_].begin <= pos) ? r_[i_].end : kNone;
  }

 private:
  const Intervals& r_;
  std::size_t i_ = 0;
};

enum Kind { kScript, kStyle, kNoscript, kComment, kKinds };

struct Mark {
  const char* open;
  std::size_t open_len;
  const char* close;
  std::size_t close_len;
};
constexpr Mark kMarks[kKinds] = {
    {"<script", 7, "</script>", 9},
    {"<style", 6, "</style>", 8},
    {"<noscript", 9, "</noscript>", 11},
    {"<!--", 4, "-->", 3},
};

// Where each kind of opening mark, and each element's closing mark, begins in the original text.
struct MarkIndex {
  std::vector<std::size_t> opens[kKinds];
  std::vector<std::size_t> closes[kComment];
};

// Records the mark that may begin at s[i] == '<'.
template <typename C>
inline void note_mark(const C* s, std::size_t n, std::size_t i, MarkIndex& idx) {
  if (i + 1 >= n) return;
  const C next = s[i + 1];
  if (next == '!') {
    if (matches_at(s, n, i, "<!--", 4)) idx.opens[kComment].push_back(i);
  } else if (next == '/') {
    for (int k = kScript; k < kComment; ++k)
      if (matches_at(s, n, i, kMarks[k].close, kMarks[k].close_len)) idx.closes[k].push_back(i);
  } else if (same_letter(next, 's')) {
    if (matches_at(s, n, i, "<script", 7))
      idx.opens[kScript].push_back(i);
    else if (matches_at(s, n, i, "<style", 6))
      idx.opens[kStyle].push_back(i);
  } else if (same_letter(next, 'n')) {
    if (matches_at(s, n, i, "<noscript", 9)) idx.opens[kNoscript].push_back(i);
  }
}

template <typename C>
void index_marks(const C* s, std::size_t n, MarkIndex& idx) {
  std::size_t i = 0;
#ifdef TARNWICK_HTML_SSE2
  // Most "<" open other tags: only "<!", "<s", "<n", "</s" and "</n" (any case, and the long s beyond
  // Latin-1) can begin a mark, so three shifted loads filter the candidates first.
  constexpr std::size_t per_block = 16 / sizeof(C);
  auto load = [&](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at)); };
  auto s_or_n = [&](__m128i b) {
    const __m128i folded = _mm_or_si128(b, splat<C>(0x20));  // ASCII upper case to lower case
    __m128i hit = _mm_or_si128(equal_lanes<C>(folded, 's'), equal_lanes<C>(folded, 'n'));
    if (sizeof(C) > 1) hit = _mm_or_si128(hit, equal_lanes<C>(b, 0x17F));
    return hit;
  };
  for (; i + 2 + per_block <= n; i += per_block) {
    const __m128i lt = equal_lanes<C>(load(i), '<');
    if (!lane_bits<C>(lt)) continue;
    const __m128i b1 = load(i + 1);
    const __m128i after_slash = _mm_and_si128(equal_lanes<C>(b1, '/'), s_or_n(load(i + 2)));
    const __m128i may_mark = _mm_or_si128(_mm_or_si128(equal_lanes<C>(b1, '!'), s_or_n(b1)), after_slash);
    for (unsigned bits = lane_bits<C>(_mm_and_si128(lt, may_mark)); bits; bits &= bits - 1)
      note_mark(s, n, i + static_cast<unsigned>(__builtin_ctz(bits)), idx);
  }
#endif
  for (; i < n; ++i)
    if (s[i] == '<') note_mark(s, n, i, idx);
}

// The first kept ">" at or after `from` (kNone if none). `after_dashes` asks for the ">" of a "-->" whose
// dashes begin at or after `from`.
template <typename C>
std::size_t find_kept_gt(const C* s, std::size_t n, std::size_t from, CoverCursor& cover, bool after_dashes) {
  std::size_t found = kNone;
  std::size_t start = after_dashes ? from + 2 : from;
  while (start < n && found == kNone) {
    std::size_t restart = kNone;
    for_each_char(s, start, n, static_cast<C>('>'), [&](std::size_t g) {
      const std::size_t skip_to = cover.covering_end(g);
      if (skip_to != kNone) {
        restart = skip_to;
        return false;
      }
      // A removed interval ends with ">", so kept dashes right before a kept ">" are contiguous.
      if (after_dashes && !(s[g - 1] == '-' && s[g - 2] == '-')) return true;
      found = g;
      return false;
    });
    if (restart == kNone) break;
    start = after_dashes ? (restart > from + 2 ? restart : from + 2) : restart;
  }
  return found;
}

// Lists reused from call to call on the same thread, so small pages cost no allocations.
struct Workspace {
  MarkIndex idx;
  Intervals removed, found, merged;

  void clear() {
    for (auto& v : idx.opens) v.clear();
    for (auto& v : idx.closes) v.clear();
    removed.clear();
  }
  static Workspace& local() {
    thread_local Workspace w;
    return w;
  }
};

// One substitution pass: adds the blocks of `kind` found in the text that `removed` leaves, merged.
template <typename C>
void remove_pass(const C* s, std::size_t n, int kind, Workspace& ws) {
  const MarkIndex& idx = ws.idx;
  Intervals& removed = ws.removed;
  Intervals& found = ws.found;
  found.clear();
  const Mark& mark = kMarks[kind];
  CoverCursor open_cover(removed), gt_cover(removed), close_cover(removed);
  const std::vector<std::size_t>* closes = kind == kComment ? nullptr : &idx.closes[kind];
  std::size_t next_close = 0;
  std::size_t resume = 0;
  for (std::size_t open : idx.opens[kind]) {
    if (open < resume || open_cover.covering_end(open) != kNone) continue;
    std::size_t end = kNone;
    if (closes) {
      const std::size_t gt = find_kept_gt(s, n, open + mark.open_len, gt_cover, false);
      if (gt == kNone) break;
      while (next_close < closes->size() &&
             ((*closes)[next_close] <= gt || close_cover.covering_end((*closes)[next_close]) != kNone))
        ++next_close;
      if (next_close == closes->size()) break;
      end = (*closes)[next_close] + mark.close_len;
    } else {
      const std::size_t gt = find_kept_gt(s, n, open + mark.open_len, gt_cover, true);
      if (gt == kNone) break;
      end = gt + 1;
    }
    found.push_back({open, end});
    resume = end;
  }
  if (found.empty()) return;
  // A new block starts and ends on kept characters, so earlier intervals are inside it or apart from it.
  Intervals& merged = ws.merged;
  merged.clear();
  std::size_t j = 0;
  for (const Interval& old : removed) {
    while (j < found.size() && found[j].end <= old.begin) merged.push_back(found[j++]);
    if (j < found.size() && found[j].begin <= old.begin) continue;  // swallowed
    merged.push_back(old);
  }
  while (j < found.size()) merged.push_back(found[j++]);
  removed.swap(merged);
}

#ifdef TARNWICK_HTML_SSE2
// Lanes of a 16-byte block that hold white space (all ones) or not (zero), one lane per code unit.
inline __m128i space_lanes(__m128i b, const std::uint8_t*) {
  const __m128i zero = _mm_setzero_si128();
  auto at_most = [&](__m128i x, int k) { return _mm_cmpeq_epi8(_mm_subs_epu8(x, _mm_set1_epi8(char(k))), zero); };
  return _mm_or_si128(
      _mm_or_si128(at_most(_mm_sub_epi8(b, _mm_set1_epi8(9)), 4), at_most(_mm_sub_epi8(b, _mm_set1_epi8(28)), 4)),
      _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8(char(0x85))), _mm_cmpeq_epi8(b, _mm_set1_epi8(char(0xA0)))));
}
inline __m128i space_lanes(__m128i b, const std::uint16_t*) {
  const __m128i zero = _mm_setzero_si128();
  auto at_most = [&](__m128i x, int k) { return _mm_cmpeq_epi16(_mm_subs_epu16(x, _mm_set1_epi16(short(k))), zero); };
  auto eq = [&](int v) { return _mm_cmpeq_epi16(b, _mm_set1_epi16(short(v))); };
  __m128i ws =
      _mm_or_si128(at_most(_mm_sub_epi16(b, _mm_set1_epi16(9)), 4), at_most(_mm_sub_epi16(b, _mm_set1_epi16(28)), 4));
  ws = _mm_or_si128(ws, _mm_or_si128(eq(0x85), eq(0xA0)));
  ws = _mm_or_si128(ws, _mm_or_si128(eq(0x1680), at_most(_mm_sub_epi16(b, _mm_set1_epi16(0x2000)), 10)));
  ws = _mm_or_si128(ws, _mm_or_si128(_mm_or_si128(eq(0x2028), eq(0x2029)), _mm_or_si128(eq(0x202F), eq(0x205F))));
  return _mm_or_si128(ws, eq(0x3000));
}
inline __m128i space_lanes(__m128i b, const std::uint32_t*) {
  // Code points fit a signed 32-bit lane, so signed compares serve.
  auto in = [&](int lo, int hi) {
    return _mm_and_si128(_mm_cmpgt_epi32(b, _mm_set1_epi32(lo - 1)), _mm_cmplt_epi32(b, _mm_set1_epi32(hi + 1)));
  };
  auto eq = [&](int v) { return _mm_cmpeq_epi32(b, _mm_set1_epi32(v)); };
  __m128i ws = _mm_or_si128(in(9, 13), in(28, 32));
  ws = _mm_or_si128(ws, _mm_or_si128(eq(0x85), eq(0xA0)));
  ws = _mm_or_si128(ws, _mm_or_si128(eq(0x1680), in(0x2000, 0x200A)));
  ws = _mm_or_si128(ws, _mm_or_si128(_mm_or_si128(eq(0x2028), eq(0x2029)), _mm_or_si128(eq(0x202F), eq(0x205F))));
  return _mm_or_si128(ws, eq(0x3000));
}

#endif

// Writes kept text with every white-space run collapsed to one space, stopping at the cut.
template <typename C>
struct CollapsingWriter {
  C* out;
  C* const out_end;
  bool in_space = false;

  static bool space(C c) {
    // Most code points of a page lie between these two bounds, which hold no white space.
    return (c <= 0x20 || c >= 0x85) && tw::is_py_space(c);
  }
  bool put_space() {
    if (!in_space) {
      if (out == out_end) return false;
      *out++ = static_cast<C>(' ');
      in_space = true;
    }
    return true;
  }
  void put_one(C c) {
    const bool sp = space(c);
    *out = sp ? static_cast<C>(' ') : c;  // branch-free: a space is always written, kept only once
    out += !(sp && in_space);
    in_space = sp;
  }
  bool put(const C* p, const C* e) {
#ifdef TARNWICK_HTML_SSE2
    // A block is written with its white space turned into blanks; where a run of white space continues,
    // the kept stretches are moved down over the dropped units (the buffer has a block of slack for this).
    constexpr std::size_t per_block = 16 / sizeof(C);
    constexpr unsigned all = (1u << per_block) - 1;
    using U = std::conditional_t<sizeof(C) == 1, std::uint8_t,
                                 std::conditional_t<sizeof(C) == 2, std::uint16_t, std::uint32_t>>;
    const __m128i blanks = splat<C>(' ');
    alignas(16) C block[2 * per_block] = {};
    while (e - p >= static_cast<std::ptrdiff_t>(per_block) && out_end - out >= static_cast<std::ptrdiff_t>(per_block)) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i ws_lanes = space_lanes(b, static_cast<const U*>(nullptr));
      const unsigned ws = lane_bits<C>(ws_lanes);
      p += per_block;
      if (!ws) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), b);
        out += per_block;
        in_space = false;
        continue;
      }
      const __m128i spaced = _mm_or_si128(_mm_andnot_si128(ws_lanes, b), _mm_and_si128(ws_lanes, blanks));
      const unsigned drop = ws & ((ws << 1) | unsigned(in_space));
      in_space = (ws >> (per_block - 1)) & 1u;
      if (!drop) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), spaced);
        out += per_block;
        continue;
      }
      _mm_store_si128(reinterpret_cast<__m128i*>(block), spaced);
      for (unsigned keep = ~drop & all; keep;) {
        const unsigned at = static_cast<unsigned>(__builtin_ctz(keep));
        const unsigned len = static_cast<unsigned>(__builtin_ctz(~(keep >> at)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + at)));
        out += len;
        keep &= ~(((1u << len) - 1) << at);
      }
    }
#endif
    while (p < e && out < out_end) put_one(*p++);
    return p == e;
  }
};

// Cleans s[0, n) into `work` (room for n code points); returns the length written.
template <typename C>
std::size_t clean(const C* s, std::size_t n, std::size_t limit, C* work) {
  Workspace& ws = Workspace::local();
  ws.clear();
  index_marks(s, n, ws.idx);
  for (int kind = kScript; kind < kKinds; ++kind)
    if (!ws.idx.opens[kind].empty()) remove_pass(s, n, kind, ws);
  const Intervals& removed = ws.removed;
  CollapsingWriter<C> writer{work, work + (n < limit ? n : limit)};
  std::size_t kept = 0;
  for (const Interval& r : removed) {
    if (!writer.put(s + kept, s + r.begin) || !writer.put_space()) return static_cast<std::size_t>(writer.out - work);
    kept = r.end;
  }
  writer.put(s + kept, s + n);
  return static_cast<std::size_t>(writer.out - work);
}

// A per-thread output buffer, kept between calls so that large pages do not fault in fresh memory each
// time; an unusually large one is given back afterwards.
template <typename C>
class Scratch {
 public:
  C* get(std::size_t n) {
    if (capacity() < n) {
      buffer().reset(new C[n]);
      capacity() = n;
    }
    return buffer().get();
  }
  ~Scratch() {
    if (capacity() > kKeepAtMost) {
      buffer().reset();
      capacity() = 0;
    }
  }

 private:
  static constexpr std::size_t kKeepAtMost = std::size_t(1) << 24;
  static std::unique_ptr<C[]>& buffer() {
    thread_local std::unique_ptr<C[]> b;
    return b;
  }
  static std::size_t& capacity() {
    thread_local std::size_t c = 0;
    return c;
  }
};

// The writer may store one vector past its logical end.
constexpr std::size_t kWriterSlack = 16;

// Inputs above this size are cleaned with the GIL released.
constexpr std::size_t kReleaseGilAbove = 1 << 15;

py::str clean_html_for_llm(py::object html, py::object max_len) {
  py::str text = tw::require_text(html, "html");
  py::object cut = tw::truncate_to_int_or_none(max_len, "max_len");
  std::size_t limit = kNone;
  if (!cut.is_none()) {
    const long long v = tw::clamp_int(cut, 0, PY_SSIZE_T_MAX);
    if (v > 0) limit = static_cast<std::size_t>(v);
  }
  return tw::visit_text(text, [&](const auto* data, std::size_t n) {
    using C = std::remove_cv_t<std::remove_pointer_t<decltype(data)>>;
    Scratch<C> scratch;
    C* work = scratch.get(n + kWriterSlack);
    std::size_t end = 0;
    if (n > kReleaseGilAbove) {
      py::gil_scoped_release unlocked;
      end = clean(data, n, limit, work);
    } else {
      end = clean(data, n, limit, work);
    }
    std::size_t begin = 0;
    while (begin < end && work[begin] == static_cast<C>(' ')) ++begin;
    while (end > begin && work[end - 1] == static_cast<C>(' ')) --end;
    return tw::make_text(work + begin, end - begin);
  });
}

}  // namespace

PYBIND11_MODULE(html, m) {
  m.doc() = "HTML cleaning for model prompts.";
  m.def("_clean_html_for_llm", &clean_html_for_llm, py::arg("html"), py::arg("max_len") = 30000,
        "Remove script, style and noscript blocks and comments, collapse white space to single spaces,\n"
        "keep the first max_len characters (0, a negative number or None: all) and trim.");
}
