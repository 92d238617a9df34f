/*
 * Performs HTTP requests through libcurl easy handles and decodes received bodies to UTF-8 text.
 * Both request forms borrow a handle from the client's idle list, run perform on it and give it
 * back; the awaitable form does so inside run_blocking and shares a flag that curl's progress
 * callback polls. perform checks the request, sets the handle up from scratch and lets callbacks
 * fill a Transfer, from which it builds the response. A failure before the final head is an error
 * result, while a receive failure during the body gives a response with body_error set, which
 * http_read_text reports before decoding.
 */
#include "platform/net/http_client.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <mutex>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <iconv.h>

#include "platform/async/blocking_pool.hpp"
#include "platform/net/piecewise_body.hpp"
#include "platform/net/url.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

namespace pellix {

namespace {

// Run by the HttpClient constructor, so curl is initialised before the first handle exists.
// Clients built on several threads at once wait here until the first call is done.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Header lines arrive from curl with their line end attached, which is why CR and LF are
  // stripped at the back.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

bool token_char(unsigned char c) {
  // c is unsigned because isalnum is undefined for negative values other than EOF.
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A header that would let its value end the line, or a name outside the token grammar, is
// refused: the value may be a pasted token that nobody checked.
Status check_header(const std::pair<std::string, std::string>& header) {
  const auto& [name, value] = header;
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return token_char(c); }))
    return fail("invalid header name");
  // Tab is the one control character let through, and bytes from 0x80 up pass. The reason names
  // the header but leaves out its value, so a token does not end up in an error message.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F)
      return fail(fmt::format("invalid value of header {}: control characters are not allowed", name));
  return {};
}

// What one transfer learns through curl's callbacks.
struct Transfer {
  const HttpSettings* settings = nullptr;
  // Null for blocking requests, which cannot be cancelled.
  const std::atomic<bool>* cancelled = nullptr;
  CURL* easy = nullptr;
  HttpHeaders headers;
  PiecewiseBody body;
  unsigned head_status = 0;   // status line of the head being read
  unsigned final_status = 0;  // status of the last complete head that is not followed further
  bool head_has_location = false;
  // Set at the blank line that ends a head which is not followed further. on_body drops data until
  // then, and perform needs it to tell a body failure from a failed request.
  bool final_head = false;
  bool body_refused = false;  // status outside 2xx: the body is not read
  bool body_too_large = false;
};

bool followed_redirect(unsigned status, bool has_location) {
  // A 304, or a 301 without a Location, counts as a final answer.
  return has_location && (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
}

// curl calls this once per header line, without a terminating null. Returning less than size *
// count would end the transfer, so ignored lines return the full length too.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new head: after a redirect or an interim 1xx answer the earlier headers are void.
    t.headers.clear();
    t.head_has_location = false;
    t.final_head = false;
    const auto space = line.find(' ');
    t.head_status = 0;
    if (space != std::string_view::npos) {
      // For "HTTP/1.1 200 OK" the status grows 2, 20, 200 and stops at the blank. A status line
      // without a reason phrase works as well, since the end of the line also stops the loop.
      for (std::size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        t.head_status = t.head_status * 10 + static_cast<unsigned>(line[i] - '0');
    }
    return size * count;
  }
  const std::string_view content = trim(line);
  // The blank line closes the head. A 302 with a Location leaves final_head false and so does an
  // interim 100, so the next status line starts over; a 404 becomes final here.
  if (content.empty()) {
    if (t.head_status >= 200 && !followed_redirect(t.head_status, t.head_has_location)) {
      t.final_head = true;
      t.final_status = t.head_status;
    }
    return size * count;
  }
  const auto colon = content.find(':');
  if (colon == std::string_view::npos) return size * count;
  // The split is at the first colon, so a value with colons of its own stays whole: "X: a:b" gives
  // the name X and the value a:b.
  std::string name(trim(content.substr(0, colon)));
  if (ascii_iequals(name, "location")) t.head_has_location = true;
  // A repeated header gets an entry for each occurrence, in order of arrival.
  t.headers.emplace_back(std::move(name), std::string(trim(content.substr(colon + 1))));
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (!t.final_head) return size * count;  // the body of a redirect that is followed
  if (t.final_status < 200 || t.final_status > 299) {
    // The short return makes curl report CURLE_WRITE_ERROR. The flag lets perform tell this
    // intended stop from a real failure.
    t.body_refused = true;
    return 0;  // ends the transfer: the head is all we need
  }
  // Checked before appending, so the stored body cannot pass the limit. With a limit of 10 and 8
  // bytes held, a chunk of 2 is taken and a chunk of 3 ends the transfer.
  if (t.body.size() + size * count > t.settings->max_body_bytes) {
    t.body_too_large = true;
    return 0;
  }
  t.body.append(std::string_view(data, size * count));
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  // A nonzero answer makes curl stop with CURLE_ABORTED_BY_CALLBACK, which describe words as
  // "operation canceled". That code is not a body phase error, so a cancelled request fails even
  // after its head arrived.
  return t.cancelled && t.cancelled->load() ? 1 : 0;
}

// Errors that can only strike after the head, while the body arrives.
bool body_phase_error(CURLcode code) {
  switch (code) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP2:
      return true;
    default:
      return false;
  }
}

std::string cause_of(CURLcode code, const char* detail) {
  // The error buffer stays empty when curl has no detail to give; the general text of the code
  // stands in.
  const std::string cause = detail && *detail ? std::string(detail) : std::string(curl_easy_strerror(code));
  if (code == CURLE_OPERATION_TIMEDOUT) return fmt::format("request timed out: {}", cause);
  return cause;
}

std::string describe(CURLcode code, const char* detail) {
  if (code == CURLE_ABORTED_BY_CALLBACK) return "operation canceled";
  // A timeout brings its own "request timed out" prefix and is not wrapped a second time.
  if (code == CURLE_OPERATION_TIMEDOUT) return cause_of(code, detail);
  return fmt::format("error sending request: {}", cause_of(code, detail));
}

// Lets the unique_ptr in perform free the whole list on every way out, early returns included.
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Runs one transfer on a non-null handle that the caller has to itself for the whole call. The
// handle stays the caller's on success and on failure alike.
Result<HttpResponse> perform(CURL* easy, const HttpRequest& request, const HttpSettings& settings,
                             const std::atomic<bool>* cancelled) {
  auto url = url_parse(request.url);
  if (!url) return fail(fmt::format("invalid URL: {}", url.error()));
  if (url->scheme() != "http" && url->scheme() != "https")
    return fail(fmt::format("unsupported URL scheme: {}", url->scheme()));
  std::unique_ptr<curl_slist, SlistFree> header_list;
  for (const auto& header : request.headers) {
    if (auto ok = check_header(header); !ok) return fail(std::move(ok.error()));
    // "Name;" is curl's spelling of a header with an empty value.
    const std::string line = header.second.empty() ? header.first + ";" : header.first + ": " + header.second;
    // curl copies the text, so line may go out of scope. On failure the old list is untouched and
    // still freed by header_list.
    curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
    if (!grown) return fail("error sending request: out of memory");
    (void)header_list.release();
    // For a list that was not empty, grown is the same head pointer as before. Without the release
    // first, this reset would free the list it has just stored.
    header_list.reset(grown);
  }

  Transfer t;
  t.settings = &settings;
  t.cancelled = cancelled;
  t.easy = easy;
  char detail[CURL_ERROR_SIZE] = {0};

  // Clears the options left by the previous request but keeps open connections and the DNS cache.
  // Any option a transfer needs must therefore be set again below.
  curl_easy_reset(easy);
  // curl copies string options, so the temporary text may die at the end of this statement.
  curl_easy_setopt(easy, CURLOPT_URL, url->str().c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Holds redirects to the same two schemes, so an answer cannot send the transfer to another
  // protocol.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, settings.max_redirects);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // Every request may carry a token: nothing older than TLS 1.2.
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  // Transfers run on worker threads, where timeouts raised through process-wide signals would hit
  // unrelated code.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Zero is special to curl: here it selects the built-in connect timeout, and for the total
  // timeout below it means no limit.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  // Progress reporting is off by default, and on_progress would not be called; cancellation
  // depends on this line.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  if (header_list) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());

  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method.empty() || !std::all_of(request.method.begin(), request.method.end(),
                                               [](unsigned char c) { return token_char(c); }))
      return fail("invalid HTTP method");
    // The explicit size lets a body contain null bytes; without it curl would measure the text
    // with strlen.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // curl keeps this pointer and does not copy the body, so request must stay alive and unchanged
    // until the transfer ends. curl also adds a form content type unless the request headers name
    // one.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    // Replaces just the method word. A PUT or DELETE otherwise travels like a POST, with its body
    // and length.
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode code = curl_easy_perform(easy);
  // The buffers of this call must not outlive it inside the reused handle.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);

  // A listed code counts as a body failure once the final head is in; a timeout while connecting
  // remains a failed request. The write errors caused by on_body pass here too, with their flags
  // read below.
  const bool head_arrived = t.final_head && (code == CURLE_OK || body_phase_error(code));
  if (!head_arrived) {
    if (code == CURLE_OK) return fail("error sending request: no response head");
    return fail(describe(code, detail));
  }
  HttpResponse response;
  response.status = t.final_status;
  response.headers = std::move(t.headers);
  // Comes before the look at code, which holds the write error that the refusal caused. The caller
  // gets status and headers with an empty body and no body_error.
  if (t.body_refused) return response;
  if (t.body_too_large) {
    response.body_error = fmt::format("error reading body: the body exceeds {} bytes", settings.max_body_bytes);
    return response;
  }
  // The part of the body that did arrive is dropped; the response carries the reason instead.
  if (code != CURLE_OK) {
    response.body_error = "error reading body: " + cause_of(code, detail);
    return response;
  }
  response.body = t.body.take();
  return response;
}

}  // namespace

// Names compare without regard to case and the first match wins. The view points into headers and
// is valid as long as that entry is unchanged.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (ascii_iequals(key, name)) return std::string_view(value);
  return std::nullopt;
}

// Idle easy handles of a client: each keeps its connections open for the next request.
struct HttpClient::Handles {
  std::mutex mutex;
  std::vector<CURL*> idle;

  // A handle leaves the list while it is in use, so two threads cannot share one, which curl
  // forbids. The result is null when curl cannot create a handle.
  CURL* take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        // Taking from the back reuses the handle returned last, whose connections are the
        // likeliest to be still open.
        CURL* easy = idle.back();
        idle.pop_back();
        return easy;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* easy) {
    std::lock_guard lock(mutex);
    // The list is not trimmed, so it grows to the highest number of requests that ran at the same
    // time.
    idle.push_back(easy);
  }
  ~Handles() {
    // Handles out on loan are not in this list, so the client has to outlive its transfers.
    for (CURL* easy : idle) curl_easy_cleanup(easy);
  }
};

HttpClient::HttpClient(HttpSettings settings) : settings_(settings), handles_(std::make_unique<Handles>()) {
  global_init();
}

// Defined here because the unique_ptr needs the complete Handles type to destroy it.
HttpClient::~HttpClient() = default;

// Holds the calling thread until the transfer ends or times out.
Result<HttpResponse> HttpClient::request_blocking(const HttpRequest& request) {
  CURL* easy = handles_->take();
  if (!easy) return fail("error sending request: the transfer could not be set up");
  auto result = perform(easy, request, settings_, nullptr);
  handles_->give_back(easy);
  return result;
}

boost::asio::awaitable<Result<HttpResponse>> HttpClient::request(HttpRequest request) {
  // A cancellation of the awaiting task sets the flag; curl's progress callback sees it
  // within a second at most and ends the transfer.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // The slot handler and the work each own the flag, so it stays valid whichever of them goes
  // last.
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (auto slot = state.slot(); slot.is_connected())
    slot.assign([cancelled](boost::asio::cancellation_type) { cancelled->store(true); });
  // The work gets a bare pointer, so the client must live until the work has finished; settings
  // and request are carried along by value or shared ownership.
  Handles* handles = handles_.get();
  const HttpSettings settings = settings_;
  // Named before the await: g++ 12 mishandles temporaries with captures inside co_await.
  auto work = [handles, settings, cancelled, owned = std::make_shared<HttpRequest>(std::move(request))]() {
    CURL* easy = handles->take();
    if (!easy) return Result<HttpResponse>(fail("error sending request: the transfer could not be set up"));
    auto result = perform(easy, *owned, settings, cancelled.get());
    handles->give_back(easy);
    return result;
  };
  auto result = co_await run_blocking(std::move(work));
  co_return result;
}

boost::asio::awaitable<Result<HttpResponse>> http_get(std::string url, HttpHeaders headers, HttpSettings settings) {
  // The coroutine frame keeps the client alive across the await. A client per call also means that
  // no connection is reused from one call to the next.
  auto client = std::make_shared<HttpClient>(settings);
  HttpRequest request{"GET", std::move(url), std::move(headers), {}};
  auto result = co_await client->request(std::move(request));
  co_return result;
}

Result<HttpResponse> http_request_blocking(const HttpRequest& request, HttpSettings settings) {
  HttpClient client(settings);
  return client.request_blocking(request);
}

// ---- reading the body as text ----

namespace {

void append_replacement(std::string& out) { out += "\xEF\xBF\xBD"; }

// Valid UTF-8 is copied; each byte that starts no well-formed sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t pos = 0;
  while (pos < in.size()) {
    const std::size_t start = pos;
    // On success pos stands behind the sequence and the bytes are copied unchanged; otherwise
    // reading resumes one byte further on, so one bad byte does not swallow the text after it.
    if (utf8::next(in, pos)) {
      out.append(in.substr(start, pos - start));
    } else {
      append_replacement(out);
      ++pos;
    }
  }
  return out;
}

// The charset parameter of a content type, lower-cased, without quotes.
std::string charset_of(std::string_view content_type) {
  // Lower-casing first lets "Charset=UTF-8" match below and gives http_read_text one spelling to
  // compare.
  const std::string lowered = ascii_lower(content_type);
  std::string_view rest(lowered);
  // Starting behind the first semicolon skips the media type. For text/html; charset="ISO-8859-1"
  // the result is iso-8859-1, and the first charset parameter found wins.
  for (auto semi = rest.find(';'); semi != std::string_view::npos; semi = rest.find(';')) {
    rest.remove_prefix(semi + 1);
    std::string_view param = trim(rest.substr(0, rest.find(';')));
    if (!param.starts_with("charset=")) continue;
    param.remove_prefix(8);
    // The size check keeps a lone quote from counting as both ends, where size() - 2 would wrap
    // around.
    if (param.size() >= 2 && param.front() == '"' && param.back() == '"') param = param.substr(1, param.size() - 2);
    return std::string(trim(param));
  }
  return {};
}

// Browsers read these labels as windows-1252, a superset of them.
std::string iconv_name(const std::string& label) {
  static constexpr std::string_view latin1[] = {"iso-8859-1", "iso8859-1", "latin1", "l1",        "us-ascii",
                                                "ascii",      "cp1252",    "cp819",  "ibm819", "iso_8859-1",
                                                "x-cp1252",   "windows-1252"};
  for (auto name : latin1)
    if (label == name) return "WINDOWS-1252";
  // Other labels go to iconv as they are; it decides whether it knows them.
  return label;
}

std::optional<std::string> decode_with_iconv(std::string_view in, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  // iconv does not know the charset. The caller then reads the bytes as UTF-8.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 2);
  char buffer[4096];
  // The iconv interface wants a non-const pointer although it does not write to the input.
  char* src = const_cast<char*>(in.data());
  std::size_t src_left = in.size();
  while (src_left > 0) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    const std::size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
    // Appended before the result is looked at, because iconv keeps what it converted ahead of the
    // point where it stopped.
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (r != static_cast<std::size_t>(-1)) continue;
    // The buffer is merely full; src has moved on, so the next round continues from there.
    if (errno == E2BIG) continue;
    // A byte that does not belong to the charset, or a sequence cut off at the end.
    append_replacement(out);
    // EINVAL means the input ends inside a sequence, so one replacement stands for the whole rest.
    // For an invalid byte the loop skips just that byte and goes on.
    if (errno == EINVAL) break;
    ++src;
    --src_left;
  }
  iconv_close(cd);
  return out;
}

}  // namespace

Result<std::string> http_read_text(const HttpResponse& response) {
  // A body that failed to arrive is an error here, whatever the status was.
  if (response.body_error) return fail(*response.body_error);
  const std::string charset = charset_of(response.header("content-type").value_or(""));
  std::string_view body(response.body);
  if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "unicode-1-1-utf-8") {
    // A leading byte order mark is not part of the text.
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    return utf8_lossy(body);
  }
  // The second pass guarantees well-formed UTF-8 whatever iconv produced. An unknown charset falls
  // through to reading the raw bytes.
  if (auto decoded = decode_with_iconv(body, iconv_name(charset))) return utf8_lossy(*decoded);
  return utf8_lossy(body);
}

// The views point to string literals, so they stay valid for the life of the program. Codes
// outside the table give nullopt, and http_status_text supplies its own words for them.
std::optional<std::string_view> http_status_reason(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

std::string http_status_text(unsigned status) {
  // 404 gives "404 Not Found", 299 gives "299 <unknown status code>".
  return fmt::format("{} {}", status, http_status_reason(status).value_or("<unknown status code>"));
}

}  // namespace pellix
