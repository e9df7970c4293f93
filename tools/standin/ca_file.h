#pragma once
// A stand-in's CA certificate as a client reads it (SSL_CERT_FILE): a PEM
// file in a private folder, removed with everything in it when the owner
// ends.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace standin {

class CaFile {
public:
    CaFile() = default;
    ~CaFile();
    CaFile(const CaFile&) = delete;
    CaFile& operator=(const CaFile&) = delete;

    // Makes the folder and writes the file "ca.pem" into it.
    sign::Error Write(std::string_view pem);
    const std::string& path() const { return path_; }

private:
    std::filesystem::path folder_;
    std::string path_;
};

}  // namespace standin
