// HTML shrinking for model prompts.
//
// The cleaning is defined by four substitutions (script, style and noscript elements, then comments, each
// replaced by one space), a white-space collapse, a cut and a trim. A regular-expression engine needs
// quadratic time for them on an unclosed "<script" followed by many ">"; this file does the same work in
// one linear scan per substitution. Each scan relies on one fact: a block that finds no closing mark means
// no later block of that kind can close either, so the scan ends there and the rest is copied unchanged.
// Letter case follows the interpreter's rules: "s" also matches U+017F and "i" also U+0130 and U+0131.
#include "tarnwick/core.hpp"

#include <cstring>

namespace {

namespace tw = tarnwick;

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

template <typename C>
inline std::size_t find_char(const C* s, std::size_t from, std::size_t n, char ch) {
  if constexpr (sizeof(C) == 1) {
    const void* hit = from < n ? std::memchr(s + from, ch, n - from) : nullptr;
    return hit ? static_cast<std::size_t>(static_cast<const C*>(hit) - s) : n;
  } else {
    for (std::size_t i = from; i < n; ++i)
      if (s[i] == static_cast<C>(ch)) return i;
    return n;
  }
}

// First position >= from where `word` stands (letters in either case), or n.
template <typename C>
std::size_t find_word(const C* s, std::size_t from, std::size_t n, const char* word, std::size_t len) {
  for (std::size_t i = find_char(s, from, n, word[0]); i < n; i = find_char(s, i + 1, n, word[0]))
    if (matches_at(s, n, i, word, len)) return i;
  return n;
}

struct Block {
  const char* opener;
  std::size_t opener_len;
  const char* closer;
  std::size_t closer_len;
  bool tag_end_first;  // elements: the closer must follow the first ">" after the opener
};

constexpr Block kScript{"<script", 7, "</script>", 9, true};
constexpr Block kStyle{"<style", 6, "</style>", 8, true};
constexpr Block kNoscript{"<noscript", 9, "</noscript>", 11, true};
constexpr Block kComment{"<!--", 4, "-->", 3, false};

// Calls emit(begin, end) for each kept stretch and gap() for each removed block, left to right.
// Returns false when nothing was removed.
template <typename C, typename Emit, typename Gap>
bool scan_blocks(const C* s, std::size_t n, const Block& b, Emit&& emit, Gap&& gap) {
  std::size_t kept_from = 0;
  bool removed = false;
  for (std::size_t open = find_word(s, 0, n, b.opener, b.opener_len); open < n;
       open = find_word(s, open, n, b.opener, b.opener_len)) {
    std::size_t body = open + b.opener_len;
    if (b.tag_end_first) {
      const std::size_t gt = find_char(s, body, n, '>');
      if (gt == n) break;
      body = gt + 1;
    }
    const std::size_t close = find_word(s, body, n, b.closer, b.closer_len);
    if (close == n) break;
    if (!emit(kept_from, open)) return true;
    gap();
    removed = true;
    open = kept_from = close + b.closer_len;
  }
  if (!removed) return false;
  emit(kept_from, n);
  return true;
}

// Collapses white-space runs to one space while writing, and stops at `limit` code points.
template <typename C>
struct CollapsingWriter {
  std::vector<C>& out;
  std::size_t limit;
  bool in_space = false;

  bool put_space() {
    if (in_space) return true;
    if (out.size() >= limit) return false;
    out.push_back(static_cast<C>(' '));
    in_space = true;
    return true;
  }
  bool put(const C* s, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (tw::is_py_space(s[i])) {
        if (!put_space()) return false;
      } else {
        if (out.size() >= limit) return false;
        out.push_back(s[i]);
        in_space = false;
      }
    }
    return true;
  }
};

template <typename C>
std::vector<C> clean(const C* s, std::size_t n, std::size_t limit) {
  std::vector<C> a, b;
  const C* cur = s;
  std::size_t cur_n = n;
  std::vector<C>* spare = &a;
  for (const Block* block : {&kScript, &kStyle, &kNoscript}) {
    std::vector<C>& out = *spare;
    out.clear();
    out.reserve(cur_n);
    const bool removed = scan_blocks(
        cur, cur_n, *block,
        [&](std::size_t from, std::size_t to) {
          out.insert(out.end(), cur + from, cur + to);
          return true;
        },
        [&] { out.push_back(static_cast<C>(' ')); });
    if (removed) {
      cur = out.data();
      cur_n = out.size();
      spare = (spare == &a) ? &b : &a;
    }
  }
  // Comments, collapsed and cut in the same pass; the writer ends the pass once the cut is reached.
  std::vector<C> result;
  result.reserve(cur_n < limit ? cur_n : limit);
  CollapsingWriter<C> writer{result, limit};
  const bool removed = scan_blocks(
      cur, cur_n, kComment, [&](std::size_t from, std::size_t to) { return writer.put(cur, from, to); },
      [&] { writer.put_space(); });
  if (!removed) writer.put(cur, 0, cur_n);
  return result;
}

// Inputs above this size are cleaned with the GIL released.
constexpr std::size_t kReleaseGilAbove = 1 << 15;

py::str clean_html_for_llm(py::object html, py::object max_len) {
  py::str text = tw::require_text(html, "html");
  py::object cut = tw::truncate_to_int_or_none(max_len, "max_len");
  std::size_t limit = static_cast<std::size_t>(-1);
  if (!cut.is_none()) {
    const long long v = tw::clamp_int(cut, 0, PY_SSIZE_T_MAX);
    if (v > 0) limit = static_cast<std::size_t>(v);
  }
  return tw::visit_text(text, [&](const auto* data, std::size_t n) {
    using C = std::remove_cv_t<std::remove_pointer_t<decltype(data)>>;
    std::vector<C> out;
    if (n > kReleaseGilAbove) {
      py::gil_scoped_release unlocked;
      out = clean(data, n, limit);
    } else {
      out = clean(data, n, limit);
    }
    std::size_t begin = 0, end = out.size();
    while (begin < end && out[begin] == static_cast<C>(' ')) ++begin;
    while (end > begin && out[end - 1] == static_cast<C>(' ')) --end;
    return tw::make_text(out.data() + begin, end - begin);
  });
}

}  // namespace

PYBIND11_MODULE(html, m) {
  m.doc() = "HTML cleaning for model prompts.";
  m.def("_clean_html_for_llm", &clean_html_for_llm, py::arg("html"), py::arg("max_len") = 30000,
        "Remove script, style and noscript blocks and comments, collapse white space to single spaces,\n"
        "keep the first max_len characters (0, a negative number or None: all) and trim.");
}
