// Working around the DevTools client (pychrome) where it misbehaves, a local browser's HTTP endpoint asked
// directly, and the browser adapters' common word for a command that got no answer in time.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tarnwick {
namespace py = pybind11;

// pychrome's receive thread hands the closing frame of its websocket (recv() gives "") to json.loads and
// dies with a traceback on nearly every orderly stop. After this call the tab's websocket reports that
// frame as the connection-closed error the thread already handles quietly. Call it once after
// `tab.start()`; tabs without a websocket (test doubles) are left alone.
void quiet_tab_close(py::handle tab);

// One GET of a local browser's HTTP endpoint (http://127.0.0.1:<port>/json/...), the answer closed unread.
// Asked directly: an ambient proxy setting must not answer for the local browser. Failures raise.
void ask_local_browser(const std::string& address, double timeout);

// "<who> 命令超时: <method> (<timeout> s)": the error text of an adapter command that got no answer
// within its time-out; `who` is "CDP" for the DevTools adapter, else the adapter's name.
std::string command_timeout_text(const char* who, const char* method, py::handle timeout);

}  // namespace tarnwick
