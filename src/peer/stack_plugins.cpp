/*
 * Builds an ordered list of plugin folders and returns the first regular file named
 * libgst<name><suffix> found in them. Folder order takes precedence over suffix order.
 */
#include "peer/stack_plugins.hpp"

#include <dlfcn.h>
#include <gst/gst.h>
#include <sys/stat.h>

namespace varnel {
namespace {

bool is_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // A path without a slash yields an empty folder, which plugin_folders() skips.
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

std::vector<std::string> plugin_folders() {
    std::vector<std::string> folders;
    Dl_info info{};
    // dladdr on gst_init finds the file of the loaded GStreamer library; if it fails or gives no
    // file name, only the build-time folder is searched.
    if (::dladdr(reinterpret_cast<void*>(&gst_init), &info) != 0 && info.dli_fname) {
        const std::string library_folder = folder_of(info.dli_fname);
        if (!library_folder.empty()) folders.push_back(library_folder + "/gstreamer-1.0");
    }
    folders.emplace_back(VARNEL_GST_PLUGINS_DIR);
    return folders;
}

std::optional<std::string> find_plugin_file(std::string_view name, const std::vector<std::string>& folders) {
#if defined(__APPLE__)
    constexpr std::array<std::string_view, 2> suffixes{".dylib", ".so"};
#else
    constexpr std::array<std::string_view, 1> suffixes{".so"};
#endif
    for (const std::string& folder : folders) {
        for (std::string_view suffix : suffixes) {
            std::string path = folder + "/libgst" + std::string(name) + std::string(suffix);
            // stat follows symlinks, so a link to a regular file is accepted.
            if (is_file(path)) return path;
        }
    }
    return std::nullopt;
}

}  // namespace varnel
