#pragma once
// Transfers of file contents to and from pre-signed storage addresses. The address carries its
// own permission: no session token and no client header is ever sent. Uploads PUT the whole
// body with a time limit that grows with its size; downloads GET the whole body into memory.
// Each upload or download command builds its own client; a batch of downloads may share one.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "services/http_client.h"
#include "utils/result.h"

namespace quorvy {

struct TransferSettings {
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(20);
    // Longest wait for data from the storage host (for the status, then between body pieces).
    std::chrono::milliseconds read_timeout = std::chrono::seconds(60);
    // An upload may take upload_base_limit plus upload_limit_step per whole upload_step_bytes.
    std::chrono::milliseconds upload_base_limit = std::chrono::seconds(120);
    std::chrono::milliseconds upload_limit_step = std::chrono::seconds(1);
    std::uint64_t upload_step_bytes = 51'200;
};

// 120 s plus 1 s per whole 51,200 bytes with the default settings: 51,199 bytes get 120 s,
// 51,200 bytes 121 s, 10 MiB 324 s.
std::chrono::milliseconds upload_time_limit(std::uint64_t body_size,
                                            const TransferSettings& settings = {});

// The upload's Content-Type: the upload-address answer's contentType when it is a text, else
// the file's own MIME type. `upload_data` is the answer's data object (any JSON value).
template <class Json>
std::string upload_content_type(const Json& upload_data, std::string_view file_mime_type) {
    if (upload_data.is_object()) {
        const auto it = upload_data.find("contentType");
        if (it != upload_data.end() && it->is_string()) return it->template get<std::string>();
    }
    return std::string(file_mime_type);
}

enum class TransferFailure {
    Transport,  // no connection, TLS failure, a time limit ran out, address refused
    Status,     // the storage host answered outside 200 to 299
    ReadBody,   // a download's body could not be read completely
    Cancelled,  // the stop token was triggered
    LocalFile,  // the file to upload could not be read
};

struct TransferError {
    TransferFailure kind = TransferFailure::Transport;
    std::string description;  // the web client's text (empty for Status)
    int status = 0;           // for Status

    // "403 Forbidden" for Status; the description otherwise. Callers wrap it in their own texts.
    std::string text() const;
};

struct TransferControl {
    std::stop_token stop;
    HttpProgress progress;  // bytes sent of an upload, bytes received of a download
};

class TransferClient {
  public:
    explicit TransferClient(TransferSettings settings = {});

    // PUT of `bytes` with the headers Content-Type and x-amz-server-side-encryption "aws:kms"
    // and the time limit of upload_time_limit. Any 2xx is success; the answer is not read.
    Result<void, TransferError> upload(const std::string& url, std::string_view bytes,
                                       const std::string& content_type,
                                       const TransferControl& control = {}) const;
    // The same with the body streamed from a file.
    Result<void, TransferError> upload_file(const std::string& url,
                                            const std::filesystem::path& file,
                                            const std::string& content_type,
                                            const TransferControl& control = {}) const;
    // Plain GET without added headers; only the connect and read limits apply.
    Result<std::string, TransferError> download(const std::string& url,
                                                const TransferControl& control = {}) const;
    // The same, but the body goes to `sink` piece by piece as it arrives (nothing is kept in
    // memory); answers the number of bytes received. A sink that answers false ends the
    // download with LocalFile.
    Result<std::uint64_t, TransferError> download_to(const std::string& url,
                                                     const HttpBodySink& sink,
                                                     const TransferControl& control = {}) const;

    const TransferSettings& settings() const { return settings_; }

  private:
    Result<void, TransferError> put(HttpRequest request, std::uint64_t size) const;
    Result<HttpResponse, TransferError> get(const HttpRequest& request) const;

    TransferSettings settings_;
    HttpClient http_;
};

// A new transfer client; every upload builds its own.
TransferClient build_transfer_client(const TransferSettings& settings = {});

}  // namespace quorvy
