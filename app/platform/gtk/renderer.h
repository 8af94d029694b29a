// Which renderer the window uses: the GPU's, or software where the machine has no usable GPU.
//
// Without a GPU (a virtual machine, Xvfb) GDK's GL check and WebKit's GPU paths find only a
// software rasteriser behind OpenGL, and cost start-up time and memory of the web process for
// nothing: WebKit's own non-accelerated path paints the same page. The choice is made once, before
// `gtk_init` and before any thread exists, because GDK and WebKit read it from the environment; a
// variable the user set wins. Where a GPU renders, nothing changes.
//
//   // clang-format off
//   const bool software = gtk::prepare_renderer_environment();  // first thing in main()
//   gtk::GtkPlatform platform({.software_rendering = software, ...});
//   // clang-format on
#pragma once

#include <filesystem>
#include <string_view>

namespace kelvane::platform::gtk {

// Where the kernel lists the GPUs' render nodes ("renderD128", ...).
inline constexpr std::string_view kRenderNodeDir = "/dev/dri";

// True when nothing can render on a GPU: `render_node_dir` holds no "renderD*" node that this
// process may open for reading and writing, or Mesa is told to render in software
// (`libgl_always_software` is the value of LIBGL_ALWAYS_SOFTWARE, or null when it is unset; any
// value but "0" and "" counts, as Mesa reads it).
[[nodiscard]] bool renders_in_software(const std::filesystem::path& render_node_dir,
                                       const char* libgl_always_software);

// Start-up only, on the main thread before any other exists: when this machine renders in
// software, turns GDK's GL off ("GDK_GL=disable") and WebKit's DMA-BUF renderer off
// ("WEBKIT_DISABLE_DMABUF_RENDERER=1"), leaving a value the user set alone, and leaves this
// process without an EGL driver, which its children still find (below). Returns whether it
// renders in software, which the views' hardware-acceleration policy follows.
//
// Without a GPU, WebKit's UI process opens an EGL display only to learn which GPU the web process
// should use, and the Mesa software driver it would load for that (swrast, with LLVM) costs about
// 50 MiB of resident memory and 100 ms of the start. The web process does need EGL. libglvnd reads
// its list of EGL drivers once, at a process's first EGL call; that call is made here while the
// environment names no driver ("__EGL_VENDOR_LIBRARY_FILENAMES"), and the variable is removed
// again at once, so every child inherits the environment as it was. A driver list the user set
// ("__EGL_VENDOR_LIBRARY_FILENAMES" or "__EGL_VENDOR_LIBRARY_DIRS") is left alone, and without
// libglvnd nothing changes.
bool prepare_renderer_environment();

}  // namespace kelvane::platform::gtk
