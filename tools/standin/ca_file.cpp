/*
 * Write creates a uniquely named temporary folder and puts the PEM text there; the destructor
 * later deletes whatever folder Write recorded.
 */
#include "tools/standin/ca_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <system_error>

#include "tools/standin/file_descriptor.h"

namespace standin {

CaFile::~CaFile() {
    std::error_code ignored;
    // An empty folder_ means no folder was made; the error_code overload reports removal failures
    // without throwing from the destructor.
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

sign::Error CaFile::Write(std::string_view pem) {
    std::error_code failure;
    const std::filesystem::path base = std::filesystem::temp_directory_path(failure);
    if (failure) return sign::Error::Of("no folder for temporary files: " + failure.message());
    std::string pattern = (base / "sign-standin.XXXXXX").string();
    // mkdtemp replaces the six X's in place, so pattern then holds the real name.
    if (!::mkdtemp(pattern.data())) return sign::Error::Of("cannot make a folder under " + base.string());
    // Recorded before the file is opened, so the destructor still removes the folder if the write
    // fails.
    folder_ = pattern;
    path_ = (folder_ / "ca.pem").string();
    const FileDescriptor file(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // A short write counts as failure too, so a truncated certificate is not reported as success.
    if (file.get() < 0 || ::write(file.get(), pem.data(), pem.size()) != static_cast<ssize_t>(pem.size()))
        return sign::Error::Of("cannot write " + path_);
    return {};
}

}  // namespace standin
