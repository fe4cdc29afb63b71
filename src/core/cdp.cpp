#include "tarnwick/core.hpp"

namespace tarnwick {

void quiet_tab_close(py::handle tab) {
  py::object ws = getattr_or(tab, "_ws", py::none());
  if (ws.is_none() || !has_attr(ws, "recv")) return;
  // The class's own recv and a weak reference: the wrapper lives on the websocket, so holding the
  // websocket itself (or its bound method) would make a cycle the collector cannot see through.
  py::object recv = py::type::of(ws).attr("recv");
  py::object owner = py::weakref(ws);
  py::object closed = py::module_::import("websocket").attr("WebSocketConnectionClosedException");
  ws.attr("recv") = py::cpp_function([recv, owner, closed]() -> py::object {
    py::object socket = owner();
    py::object message = socket.is_none() ? py::str("") : recv(socket);
    if (PyUnicode_Check(message.ptr()) && PyUnicode_GET_LENGTH(message.ptr()) == 0) {
      PyErr_SetString(closed.ptr(), "websocket closed by the peer's closing frame");
      throw py::error_already_set();
    }
    return message;
  });
}

void ask_local_browser(const std::string& address, double timeout) {
  py::object request = py::module_::import("urllib.request");
  py::object opener = request.attr("build_opener")(request.attr("ProxyHandler")(py::dict()));
  opener.attr("open")(address, py::arg("timeout") = timeout).attr("close")();
}

std::string command_timeout_text(const char* who, const char* method, py::handle timeout) {
  return std::string(who) + " 命令超时: " + method + " (" + shown(timeout) + " s)";
}

}  // namespace tarnwick
