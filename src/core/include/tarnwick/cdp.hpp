// Working around the DevTools client (pychrome) where it misbehaves.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnwick {
namespace py = pybind11;

// pychrome's receive thread hands the closing frame of its websocket (recv() gives "") to json.loads and
// dies with a traceback on nearly every orderly stop. After this call the tab's websocket reports that
// frame as the connection-closed error the thread already handles quietly. Call it once after
// `tab.start()`; tabs without a websocket (test doubles) are left alone.
void quiet_tab_close(py::handle tab);

}  // namespace tarnwick
