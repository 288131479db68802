/*
 * Sends file contents to a storage address and fetches them back over HTTP, turning each outcome
 * into a value or a TransferError. Both uploads fill an HttpRequest and hand it to put, which adds
 * what they share: method, encryption header and time limit. Both downloads end in get and differ
 * only in whether the body is collected in the response or passed to a sink. put and get judge a
 * broken transfer differently: an upload is settled by the status alone, while a download also
 * needs its whole body. The methods are const and keep no record of a transfer.
 */
#include "services/transfer_client.h"

#include "services/http_status.h"

namespace quorvy {
namespace {

// The status stays 0 for these kinds, since text() reads it only for Status and otherwise shows
// the description.
TransferError transport_error(const HttpError& e) {
    switch (e.kind) {
        case HttpFailure::Cancelled:
            return {TransferFailure::Cancelled, e.description, 0};
        case HttpFailure::LocalIo:
            return {TransferFailure::LocalFile, e.description, 0};
        default:
            return {TransferFailure::Transport, e.description, 0};
    }
}

}  // namespace

std::chrono::milliseconds upload_time_limit(std::uint64_t body_size,
                                            const TransferSettings& settings) {
    // Whole steps only: with the defaults, 200,000 bytes / 51,200 gives 3, so the limit is 120 s +
    // 3 s = 123 s. A step size of 0 would divide by zero, so it means the base limit alone.
    const auto steps = settings.upload_step_bytes == 0 ? 0 : body_size / settings.upload_step_bytes;
    return settings.upload_base_limit +
           settings.upload_limit_step * static_cast<std::chrono::milliseconds::rep>(steps);
}

std::string TransferError::text() const {
    return kind == TransferFailure::Status ? status_with_reason(status) : description;
}

// No overall limit is set here, because an upload's limit depends on its body size; put sets it on
// each request.
TransferClient::TransferClient(TransferSettings settings)
    : settings_(settings),
      http_(HttpClientOptions{settings.connect_timeout, std::nullopt, settings.read_timeout}) {}

TransferClient build_transfer_client(const TransferSettings& settings) {
    return TransferClient(settings);
}

Result<void, TransferError> TransferClient::upload(const std::string& url, std::string_view bytes,
                                                   const std::string& content_type,
                                                   const TransferControl& control) const {
    HttpRequest request;
    request.url = url;
    // The request owns a copy of the bytes, so a second copy of the body is in memory during the
    // upload.
    request.body = std::string(bytes);
    request.headers = {{"Content-Type", content_type}};
    request.stop = control.stop;
    request.progress = control.progress;
    return put(std::move(request), bytes.size());
}

Result<void, TransferError> TransferClient::upload_file(const std::string& url,
                                                        const std::filesystem::path& file,
                                                        const std::string& content_type,
                                                        const TransferControl& control) const {
    std::error_code ec;
    // The error_code overload turns a missing or unreadable file into a LocalFile error instead of
    // an exception. The size is used only to work out the time limit.
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) {
        return make_unexpected(TransferError{
            TransferFailure::LocalFile, "Failed to read the file to upload: " + ec.message(), 0});
    }
    HttpRequest request;
    request.url = url;
    request.body = HttpFileBody{file};
    request.headers = {{"Content-Type", content_type}};
    request.stop = control.stop;
    request.progress = control.progress;
    return put(std::move(request), size);
}

// Takes the request by value because it completes it. The caller has already set the address,
// body, Content-Type, stop token and progress callback.
Result<void, TransferError> TransferClient::put(HttpRequest request, std::uint64_t size) const {
    request.method = "PUT";
    request.headers.emplace_back("x-amz-server-side-encryption", "aws:kms");
    request.total_timeout = upload_time_limit(size, settings_);
    // The answer's body is of no interest; dropping it keeps a large error page out of memory.
    request.sink = [](std::string_view) { return true; };
    auto response = http_.send(request);
    if (!response) {
        // Once a success status has arrived the upload is done, whatever happens to the body.
        const auto& status = response.error().status;
        // The status is looked at before the kind of failure: a connection lost after a 200 is a
        // success, one lost after a 403 is Status 403, and only a failure without a status goes to
        // transport_error.
        if (status && *status >= 200 && *status <= 299) return {};
        if (status) return make_unexpected(TransferError{TransferFailure::Status, {}, *status});
        return make_unexpected(transport_error(response.error()));
    }
    // A send without an error only means that an answer arrived; a complete 403 answer still has
    // to be turned into a failure here.
    if (!response->is_success()) {
        return make_unexpected(TransferError{TransferFailure::Status, {}, response->status});
    }
    return {};
}

Result<std::string, TransferError> TransferClient::download(const std::string& url,
                                                            const TransferControl& control) const {
    HttpRequest request;
    request.url = url;
    request.stop = control.stop;
    request.progress = control.progress;
    // Moves the body out of the response instead of copying it; an error from get passes through
    // map unchanged.
    return get(request).map([](HttpResponse&& response) { return std::move(response.body); });
}

Result<std::uint64_t, TransferError> TransferClient::download_to(
    const std::string& url, const HttpBodySink& sink, const TransferControl& control) const {
    std::uint64_t received = 0;
    HttpRequest request;
    request.url = url;
    request.stop = control.stop;
    request.progress = control.progress;
    // Captures the counter and the sink by reference, which works because get returns before
    // either goes out of scope. Pieces of 1,000 and 500 bytes leave received at 1,500, and that
    // count is returned only when get succeeds.
    request.sink = [&](std::string_view piece) {
        received += piece.size();
        return sink(piece);
    };
    return get(request).map([&](HttpResponse&&) { return received; });
}

Result<HttpResponse, TransferError> TransferClient::get(const HttpRequest& request) const {
    auto response = http_.send(request);
    if (!response) {
        const auto& e = response.error();
        // Tested before the status, so a download cancelled halfway through a 200 or a 404 answer
        // is still reported as Cancelled.
        if (e.kind == HttpFailure::Cancelled) return make_unexpected(transport_error(e));
        if (e.status && (*e.status < 200 || *e.status > 299)) {
            return make_unexpected(TransferError{TransferFailure::Status, {}, *e.status});
        }
        // The status was 2xx but the body broke off. put would count this as done; a download has
        // failed, because the body is what the caller asked for.
        if (e.status)
            return make_unexpected(TransferError{TransferFailure::ReadBody, e.description, 0});
        return make_unexpected(transport_error(e));
    }
    if (!response->is_success()) {
        return make_unexpected(TransferError{TransferFailure::Status, {}, response->status});
    }
    return std::move(*response);
}

}  // namespace quorvy
