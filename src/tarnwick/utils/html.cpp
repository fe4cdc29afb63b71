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

// Calls f(i) for every i in [from, n) with s[i] == ch, in order, until f returns false.
template <typename C, typename F>
void for_each_char(const C* s, std::size_t from, std::size_t n, C ch, F&& f) {
  std::size_t i = from;
#ifdef TARNWICK_HTML_SSE2
  constexpr std::size_t per_block = 16 / sizeof(C);
  const __m128i needle = sizeof(C) == 1   ? _mm_set1_epi8(static_cast<char>(ch))
                         : sizeof(C) == 2 ? _mm_set1_epi16(static_cast<short>(ch))
                                          : _mm_set1_epi32(static_cast<int>(ch));
  for (; i + per_block <= n; i += per_block) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i eq = sizeof(C) == 1 ? _mm_cmpeq_epi8(block, needle)
                       : sizeof(C) == 2 ? _mm_cmpeq_epi16(block, needle)
                                        : _mm_cmpeq_epi32(block, needle);
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(eq));
    if (sizeof(C) == 2) mask &= 0x5555u;
    if (sizeof(C) == 4) mask &= 0x1111u;
    while (mask) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (!f(i + bit / sizeof(C))) return;
      mask &= mask - 1;
    }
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

template <typename C>
void index_marks(const C* s, std::size_t n, MarkIndex& idx) {
  for_each_char(s, 0, n, static_cast<C>('<'), [&](std::size_t i) {
    if (i + 1 >= n) return false;
    const C next = s[i + 1];
    if (next == '!') {
      if (matches_at(s, n, i, "<!--", 4)) idx.opens[kComment].push_back(i);
    } else if (next == '/') {
      for (int k = kScript; k < kComment; ++k)
        if (matches_at(s, n, i, kMarks[k].close, kMarks[k].close_len)) idx.closes[k].push_back(i);
    } else if (same_letter(next, 's')) {
      if (matches_at(s, n, i, "<script", 7)) idx.opens[kScript].push_back(i);
      else if (matches_at(s, n, i, "<style", 6)) idx.opens[kStyle].push_back(i);
    } else if (same_letter(next, 'n')) {
      if (matches_at(s, n, i, "<noscript", 9)) idx.opens[kNoscript].push_back(i);
    }
    return true;
  });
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
// One bit per code unit of a 16-byte block: is it white space?
inline unsigned space_mask(__m128i b, const std::uint8_t*) {
  const __m128i zero = _mm_setzero_si128();
  auto at_most = [&](__m128i x, int k) { return _mm_cmpeq_epi8(_mm_subs_epu8(x, _mm_set1_epi8(char(k))), zero); };
  const __m128i ws = _mm_or_si128(
      _mm_or_si128(at_most(_mm_sub_epi8(b, _mm_set1_epi8(9)), 4), at_most(_mm_sub_epi8(b, _mm_set1_epi8(28)), 4)),
      _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8(char(0x85))), _mm_cmpeq_epi8(b, _mm_set1_epi8(char(0xA0)))));
  return static_cast<unsigned>(_mm_movemask_epi8(ws));
}
inline unsigned space_mask(__m128i b, const std::uint16_t*) {
  const __m128i zero = _mm_setzero_si128();
  auto at_most = [&](__m128i x, int k) { return _mm_cmpeq_epi16(_mm_subs_epu16(x, _mm_set1_epi16(short(k))), zero); };
  auto eq = [&](int v) { return _mm_cmpeq_epi16(b, _mm_set1_epi16(short(v))); };
  __m128i ws = _mm_or_si128(at_most(_mm_sub_epi16(b, _mm_set1_epi16(9)), 4), at_most(_mm_sub_epi16(b, _mm_set1_epi16(28)), 4));
  ws = _mm_or_si128(ws, _mm_or_si128(eq(0x85), eq(0xA0)));
  ws = _mm_or_si128(ws, _mm_or_si128(eq(0x1680), at_most(_mm_sub_epi16(b, _mm_set1_epi16(0x2000)), 10)));
  ws = _mm_or_si128(ws, _mm_or_si128(_mm_or_si128(eq(0x2028), eq(0x2029)), _mm_or_si128(eq(0x202F), eq(0x205F))));
  ws = _mm_or_si128(ws, eq(0x3000));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(ws, zero)));
}
inline unsigned space_mask(__m128i b, const std::uint32_t*) {
  // Code points fit a signed 32-bit lane, so signed compares serve.
  auto in = [&](int lo, int hi) {
    return _mm_and_si128(_mm_cmpgt_epi32(b, _mm_set1_epi32(lo - 1)), _mm_cmplt_epi32(b, _mm_set1_epi32(hi + 1)));
  };
  auto eq = [&](int v) { return _mm_cmpeq_epi32(b, _mm_set1_epi32(v)); };
  __m128i ws = _mm_or_si128(in(9, 13), in(28, 32));
  ws = _mm_or_si128(ws, _mm_or_si128(eq(0x85), eq(0xA0)));
  ws = _mm_or_si128(ws, _mm_or_si128(eq(0x1680), in(0x2000, 0x200A)));
  ws = _mm_or_si128(ws, _mm_or_si128(_mm_or_si128(eq(0x2028), eq(0x2029)), _mm_or_si128(eq(0x202F), eq(0x205F))));
  ws = _mm_or_si128(ws, eq(0x3000));
  const __m128i zero = _mm_setzero_si128();
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(_mm_packs_epi32(ws, zero), zero)));
}
inline unsigned blank_mask(__m128i b, const std::uint8_t*) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_set1_epi8(' '))));
}
inline unsigned blank_mask(__m128i b, const std::uint16_t*) {
  const __m128i eq = _mm_cmpeq_epi16(b, _mm_set1_epi16(' '));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(eq, _mm_setzero_si128())));
}
inline unsigned blank_mask(__m128i b, const std::uint32_t*) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i eq = _mm_cmpeq_epi32(b, _mm_set1_epi32(' '));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(_mm_packs_epi32(eq, zero), zero)));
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
    // Blocks in which white space is only single blanks between other characters are copied whole.
    constexpr std::size_t per_block = 16 / sizeof(C);
    constexpr unsigned all = (1u << per_block) - 1;
    using U = std::conditional_t<sizeof(C) == 1, std::uint8_t, std::conditional_t<sizeof(C) == 2, std::uint16_t, std::uint32_t>>;
    while (e - p >= static_cast<std::ptrdiff_t>(per_block) && out_end - out >= static_cast<std::ptrdiff_t>(per_block)) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const unsigned ws = space_mask(b, static_cast<const U*>(nullptr));
      const unsigned bad = (ws & ~blank_mask(b, static_cast<const U*>(nullptr))) | (ws & ((ws << 1) | unsigned(in_space)));
      // The stretch before the first unit that needs work is stored as it stands.
      const unsigned good = (bad & all) ? static_cast<unsigned>(__builtin_ctz(bad)) : unsigned(per_block);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), b);
      out += good;
      if (good) in_space = (ws >> (good - 1)) & 1u;
      for (std::size_t k = good; k < per_block; ++k) {
        const bool sp = (ws >> k) & 1u;
        out[0] = sp ? static_cast<C>(' ') : p[k];
        out += !(sp && in_space);
        in_space = sp;
      }
      p += per_block;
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
    C* work = scratch.get(n);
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
