// Remote images in chat messages carried inline as PNG data URLs; an image that cannot be fetched or
// converted is dropped so that it cannot make the chat service refuse the whole request.
#include "image.hpp"

#include <cctype>
#include <cstring>
#include <vector>

namespace image {

namespace {

constexpr char kPngPrefix[] = "data:image/png;base64,";

// SVG by content: "<svg" at the start of the first 256 bytes once leading ASCII blanks are gone, or
// anywhere (letters in any case) in the first 64 bytes of that head.
bool looks_like_svg(const py::bytes& body) {
  const char* data = PyBytes_AS_STRING(body.ptr());
  std::size_t n = static_cast<std::size_t>(PyBytes_GET_SIZE(body.ptr()));
  if (n > 256) n = 256;
  std::size_t start = 0;
  while (start < n && (data[start] == ' ' || (data[start] >= '\t' && data[start] <= '\r'))) ++start;
  const char* head = data + start;
  const std::size_t head_length = n - start;
  if (head_length >= 4 && std::memcmp(head, "<svg", 4) == 0) return true;
  const std::size_t window = head_length < 64 ? head_length : 64;
  for (std::size_t i = 0; i + 4 <= window; ++i) {
    if (head[i] == '<' && std::tolower(static_cast<unsigned char>(head[i + 1])) == 's' &&
        std::tolower(static_cast<unsigned char>(head[i + 2])) == 'v' &&
        std::tolower(static_cast<unsigned char>(head[i + 3])) == 'g')
      return true;
  }
  return false;
}

py::object maybe_convert_to_data_url(py::object url) {
  py::str text = tw::require_text(url, "url");
  py::object body = call("_fetch_bytes", text);
  if (body.is_none() || !tw::truth(body)) return py::none();
  py::bytes raw = tw::require_bytes(body, "body");
  const bool svg = looks_like_svg(raw) || tw::truth(text.attr("lower")().attr("endswith")(".svg"));
  py::object png = call(svg ? "_svg_to_png" : "_bytes_to_png", raw);
  if (png.is_none() || !tw::truth(png)) return py::none();
  return base64_text(kPngPrefix, sizeof(kPngPrefix) - 1, tw::require_bytes(png, "png"));
}

bool is_image_part(py::handle part) {
  return tw::is_mapping(part) && tw::map_get(part, "type").equal(py::str("image_url"));
}

bool is_remote(py::handle url) {
  if (!PyUnicode_Check(url.ptr())) return false;
  return tw::truth(url.attr("startswith")(py::make_tuple("http://", "https://")));
}

// The shapes that make the walk fail are refused before the first image is fetched, so a bad message
// list costs no downloads.
void check_shapes(const py::list& messages) {
  for (py::handle message : messages) {
    tw::require_mapping(message, "each message");
    py::object content = tw::map_get(message, "content");
    if (!PyList_Check(content.ptr())) continue;
    for (py::handle part : content) {
      if (!is_image_part(part)) continue;
      py::object image_url = tw::map_get(part, "image_url", py::dict());
      tw::require_mapping(image_url, "an image part's image_url");
    }
  }
}

py::dict inline_part(const py::object& data_url) {
  py::dict image_url;
  image_url["url"] = data_url;
  py::dict part;
  part["type"] = "image_url";
  part["image_url"] = image_url;
  return part;
}

py::list normalize_images_in_messages(py::object messages, py::object logger) {
  py::list input = tw::require_list(messages, "messages");
  check_shapes(input);
  py::list result;
  for (py::handle message : input) {
    py::object content = tw::map_get(message, "content");
    if (!PyList_Check(content.ptr())) {
      result.append(message);
      continue;
    }
    py::list parts;
    for (py::handle part : content) {
      if (!is_image_part(part)) {
        parts.append(part);
        continue;
      }
      py::object url = tw::map_get(tw::map_get(part, "image_url", py::dict()), "url");
      if (!is_remote(url)) {
        parts.append(part);
        continue;
      }
      py::object data_url = call("_maybe_convert_to_data_url", url);
      if (!data_url.is_none() && tw::truth(data_url)) {
        parts.append(inline_part(data_url));
      } else if (tw::truth(logger)) {
        tw::log_to(logger, "warning", "[image-sanitize] 跳过不可识别图片: ", tw::loggable_url(url));
      }
    }
    // A copy with "content" replaced in place; other kinds of map become plain dicts.
    py::dict copy = PyDict_Check(message.ptr()) ? py::reinterpret_steal<py::dict>(PyDict_Copy(message.ptr()))
                                                : py::dict(py::reinterpret_borrow<py::object>(message));
    if (!copy) throw py::error_already_set();
    copy["content"] = parts;
    result.append(copy);
  }
  return result;
}

}  // namespace

void register_messages(py::module_& m) {
  m.def("_maybe_convert_to_data_url", &maybe_convert_to_data_url, py::arg("url"),
        "The image at url as a PNG data URL (SVG rendered first), or None when it cannot be fetched or converted.");
  m.def("_normalize_images_in_messages", &normalize_images_in_messages, py::arg("messages"),
        py::arg("logger") = py::none(),
        "A new message list whose remote image parts carry PNG data URLs; parts that fail are dropped with\n"
        "one warning each on `logger`. The given messages are left as they are.");
}

}  // namespace image
