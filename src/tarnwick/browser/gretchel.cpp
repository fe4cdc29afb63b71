// Starts a local Chrome or Chromium with the DevTools port open, and the console command that does it.
//
// Everything the launcher asks of the machine (platform name, environment, search path, file system,
// process creation) goes through the module's `sys`, `os`, `shutil` and `subprocess` attributes, read at
// call time, so the Windows and macOS branches can be exercised anywhere by replacing them.
#include "tarnwick/core.hpp"

#include <initializer_list>
#include <string>

namespace {

namespace tw = tarnwick;

tw::ModuleGlobals globals;

constexpr const char* kNotFound = "未找到 Chrome/Chromium 可执行文件。请传入 chrome_path 或安装浏览器。";
constexpr const char* kProfileFolder = "chrome_cdp_profile";
// subprocess.CREATE_NEW_PROCESS_GROUP, for a subprocess module that lacks the constant.
constexpr long kCreateNewProcessGroup = 0x00000200;
// How long the console command watches for a browser that dies at once: 20 slices of 0.1 s, ended early once
// the browser's DevTools port answers. A probe waits at most one slice.
constexpr int kWatchSlices = 20;
constexpr double kWatchSlice = 0.1;

enum class Platform { windows, macos, other };

Platform platform_class() {
  std::string name = tw::utf8(globals.get("sys").attr("platform"));
  if (name.rfind("win", 0) == 0) return Platform::windows;
  if (name == "darwin") return Platform::macos;
  return Platform::other;
}

py::object os_attr(const char* name) {
  return globals.get("os").attr(name);
}
py::object path_fn(const char* name) {
  return os_attr("path").attr(name);
}

py::object env_or(const char* name, py::object fallback) {
  return os_attr("environ").attr("get")(name, fallback);
}

py::list windows_candidates() {
  py::object join = path_fn("join");
  py::object local_fallback = join(path_fn("expanduser")("~"), "AppData", "Local");
  py::list out;
  for (py::object base :
       {env_or("ProgramFiles", py::str("C:\\\\Program Files")),
        env_or("ProgramFiles(x86)", py::str("C:\\\\Program Files (x86)")), env_or("LocalAppData", local_fallback)}) {
    out.append(join(base, "Google", "Chrome", "Application", "chrome.exe"));
  }
  return out;
}

py::list macos_candidates() {
  py::list out;
  out.append(py::str("/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"));
  out.append(path_fn("join")(path_fn("expanduser")("~"), "Applications", "Google Chrome.app", "Contents", "MacOS",
                             "Google Chrome"));
  return out;
}

bool exists(py::handle path) {
  return tw::truth(path) && tw::truth(path_fn("exists")(path));
}

py::object detect_chrome_path() {
  py::list candidates;
  switch (platform_class()) {
    case Platform::windows:
      candidates = windows_candidates();
      break;
    case Platform::macos:
      candidates = macos_candidates();
      break;
    case Platform::other: {
      // A hit on the search path is trusted as it stands.
      py::object which = globals.get("shutil").attr("which");
      for (const char* name : {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser"}) {
        py::object found = which(name);
        if (tw::truth(found)) return found;
      }
      for (const char* path : {"/usr/bin/google-chrome", "/usr/bin/google-chrome-stable", "/usr/bin/chromium",
                               "/usr/bin/chromium-browser"})
        candidates.append(py::str(path));
      break;
    }
  }
  for (py::handle candidate : candidates)
    if (exists(candidate)) return py::reinterpret_borrow<py::object>(candidate);
  return py::str("");
}

// Creates `path` and its missing parents. The profile holds the user's logins, so every folder made here is
// private to the user (0700); folders that already exist keep their mode.
void make_private_dirs(py::object path) {
  py::object isdir = path_fn("isdir");
  py::object dirname = path_fn("dirname");
  py::list missing;
  // An empty name is tried as well: it fails as the platform reports it, where an empty --user-data-dir would
  // start the browser on its default profile.
  for (py::object p = path; !tw::truth(isdir(p));) {
    missing.append(p);
    py::object parent = dirname(p);
    if (!tw::truth(parent) || parent.equal(p)) break;
    p = parent;
  }
  py::object mkdir = os_attr("mkdir");
  py::object chmod = os_attr("chmod");
  for (Py_ssize_t i = static_cast<Py_ssize_t>(missing.size()) - 1; i >= 0; --i) {
    py::object folder = missing[static_cast<size_t>(i)];
    try {
      mkdir(folder, 0700);
    } catch (py::error_already_set& e) {
      // Made meanwhile by someone else: reuse it as an existing folder. A file in the way is the error.
      if (e.matches(PyExc_FileExistsError) && tw::truth(isdir(folder))) continue;
      throw;
    }
    chmod(folder, 0700);  // mkdir's mode passes through the umask
  }
}

bool running_as_root() {
  py::object geteuid = tw::getattr_or(globals.get("os"), "geteuid", py::none());
  return !geteuid.is_none() && geteuid().equal(py::int_(0));
}

py::list browser_arguments(py::handle chrome_path, const py::int_& port, py::handle profile_dir, bool headless,
                           bool incognito, Platform platform) {
  py::list args;
  auto add = [&args](py::object value) { args.append(std::move(value)); };
  add(py::reinterpret_borrow<py::object>(chrome_path));
  add(py::str("--remote-debugging-port=") + py::str(port));
  add(py::str("--user-data-dir=") + py::str(profile_dir));
  for (const char* fixed :
       {"--disable-background-networking", "--disable-background-timer-throttling",
        "--disable-client-side-phishing-detection", "--disable-default-apps", "--disable-popup-blocking",
        "--no-first-run", "--no-default-browser-check", "--disable-sync", "--disable-extensions",
        "--disable-features=Translate,BackForwardCache", "--disable-component-update"})
    add(py::str(fixed));
  if (incognito) add(py::str("--incognito"));
  if (!headless) return args;
  add(py::str("--headless=new"));
  if (platform == Platform::windows) return args;
  add(py::str("--disable-gpu"));
  add(py::str("--disable-dev-shm-usage"));
  // Chromium's sandbox cannot start as root; anyone else keeps it.
  if (running_as_root()) {
    add(py::str("--no-sandbox"));
    add(py::str("--disable-setuid-sandbox"));
  }
  add(py::str("--disable-software-rasterizer"));
  // Chromium honours only the last --disable-features, so this one repeats the earlier features.
  add(py::str("--disable-features=Translate,BackForwardCache,VizDisplayCompositor"));
  return args;
}

py::object start_chrome_cdp(py::object port_arg, py::object profile_arg, py::object headless_arg,
                            py::object incognito_arg, py::object chrome_path_arg) {
  py::int_ port = tw::truncate_to_int(port_arg, "port");
  py::object profile_dir = tw::require_exact_text_or_none(profile_arg, "profile_dir");
  py::object headless = tw::require_bool_or_none(headless_arg, "headless");
  bool incognito = tw::truth(incognito_arg);
  py::object chrome_path = tw::require_exact_text_or_none(chrome_path_arg, "chrome_path");

  if (chrome_path.is_none() || !tw::truth(chrome_path)) chrome_path = globals.get("_detect_chrome_path")();
  if (!exists(chrome_path)) tw::raise_error(PyExc_FileNotFoundError, kNotFound);
  if (profile_dir.is_none()) profile_dir = path_fn("join")(os_attr("getcwd")(), kProfileFolder);
  make_private_dirs(profile_dir);

  Platform platform = platform_class();
  bool windows = platform == Platform::windows;
  bool headless_on = headless.is_none() ? !windows : headless.cast<bool>();
  py::list args = browser_arguments(chrome_path, port, profile_dir, headless_on, incognito, platform);

  py::object subprocess = globals.get("subprocess");
  if (!windows) return subprocess.attr("Popen")(args);
  // Its own process group: a Ctrl+C aimed at the launcher's console leaves the browser running.
  py::object flags = tw::getattr_or(subprocess, "CREATE_NEW_PROCESS_GROUP", py::int_(kCreateNewProcessGroup));
  return subprocess.attr("Popen")(args, py::arg("creationflags") = flags);
}

py::object headless_choice(bool headless, bool no_headless) {
  if (headless && no_headless) {
    py::print("同时指定了 --headless 和 --no-headless，使用非头模式",
              py::arg("file") = globals.get("sys").attr("stderr"));
    return py::bool_(false);
  }
  if (headless) return py::bool_(true);
  if (no_headless) return py::bool_(false);
  return py::none();
}

// True when http://127.0.0.1:<port>/json/version answers (asked without a proxy).
bool devtools_answers(py::object port, double timeout) {
  return tw::try_ordinary(
      [&] { tw::ask_local_browser("http://127.0.0.1:" + tw::shown(port) + "/json/version", timeout); });
}

// A browser that dies at once (a bad profile, a port in use by a crashed instance) would otherwise be
// reported as started. The watch ends early when the port answers and the process still runs; when the port
// answered before the start, the answer may be another browser's, so the watch runs its full length.
void watch_startup(py::object process, py::object port, bool port_was_taken) {
  for (int slice = 0;; ++slice) {
    py::object code = process.attr("poll")();
    if (!code.is_none()) {
      py::print(py::str("Chrome 进程已退出，退出码 ") + py::str(code),
                py::arg("file") = globals.get("sys").attr("stderr"));
      PyErr_SetObject(PyExc_SystemExit, py::int_(1).ptr());
      throw py::error_already_set();
    }
    if (slice == kWatchSlices) return;
    // Still running once it answered: started. One that exited meanwhile is reported at the top.
    if (!port_was_taken && tw::truth(globals.get("_devtools_answers")(port, kWatchSlice))) {
      if (process.attr("poll")().is_none()) return;
      continue;
    }
    tw::sleep_seconds(globals, kWatchSlice);
  }
}

void cli() {
  py::object argparse = py::module_::import("argparse");
  py::object parser =
      argparse.attr("ArgumentParser")(py::arg("description") = "Start Chrome with CDP remote debugging");
  py::object add = parser.attr("add_argument");
  add("--port", py::arg("type") = py::module_::import("builtins").attr("int"), py::arg("default") = 9222,
      py::arg("help") = "Remote debugging port");
  add("--profile", py::arg("default") = path_fn("join")(os_attr("getcwd")(), kProfileFolder),
      py::arg("help") = "User data dir");
  add("--headless", py::arg("action") = "store_true", py::arg("help") = "Use headless mode");
  add("--no-headless", py::arg("action") = "store_true", py::arg("help") = "Force non-headless mode");
  add("--incognito", py::arg("action") = "store_true", py::arg("help") = "Use incognito mode");
  add("--chrome-path", py::arg("default") = "", py::arg("help") = "Explicit Chrome path");
  py::object args = parser.attr("parse_args")();

  py::object headless = headless_choice(tw::truth(args.attr("headless")), tw::truth(args.attr("no_headless")));
  py::object chrome_path = args.attr("chrome_path");
  if (!tw::truth(chrome_path)) chrome_path = py::none();
  py::object port = args.attr("port");
  py::object probe = globals.get("_devtools_answers");
  bool port_was_taken = tw::truth(probe(port, kWatchSlice));
  py::object process =
      globals.get("start_chrome_cdp")(port, args.attr("profile"), headless, args.attr("incognito"), chrome_path);
  watch_startup(process, port, port_was_taken);

  py::object out = globals.get("sys").attr("stdout");
  py::print(py::str("Chrome 已启动，调试端口 http://127.0.0.1:") + py::str(port), py::arg("file") = out);
  py::print(py::str("可测试: curl --noproxy '*' http://127.0.0.1:") + py::str(port) + py::str("/json/version"),
            py::arg("file") = out, py::arg("flush") = true);
}

}  // namespace

PYBIND11_MODULE(gretchel, m) {
  m.doc() = "Starts a local Chrome or Chromium with remote debugging, for the CDP adapter to attach to.";
  globals.bind(m);
  for (const char* name : {"os", "sys", "shutil", "subprocess", "time"}) m.attr(name) = py::module_::import(name);

  m.def("_detect_chrome_path", &detect_chrome_path,
        "Path of an installed Chrome or Chromium, or \"\" when none is found.");
  m.def("start_chrome_cdp", &start_chrome_cdp, py::arg("port") = 9222, py::arg("profile_dir") = py::none(),
        py::arg("headless") = py::none(), py::arg("incognito") = false, py::arg("chrome_path") = py::none(),
        "Starts the browser with the DevTools port `port` and the user-data folder `profile_dir` (default\n"
        "./chrome_cdp_profile, created private to the user when missing) and returns its process handle at\n"
        "once. `headless` defaults to true except on Windows; `chrome_path` defaults to the detected browser.\n"
        "Raises FileNotFoundError when there is no browser at that path.");
  m.def("_devtools_answers", &devtools_answers, py::arg("port"), py::arg("timeout"),
        "True when the DevTools endpoint http://127.0.0.1:<port>/json/version answers within `timeout` seconds\n"
        "(asked without a proxy).");
  m.def("cli", &cli, "The console command tarnwick-start-chrome: parses the command line and starts the browser.");
}
