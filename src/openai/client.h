#pragma once

// A small client of the OpenAI organisation administration API: projects and
// their service accounts, with the retry rule and error decoding the
// credential servicer relies on.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "httpclient/client.h"

namespace steerd::openai {

// Used when no base URL is configured.
inline constexpr std::string_view kDefaultBaseURL = "https://api.openai.com";

struct Project {
  std::string ID;
  std::string Name;
  int64_t CreatedAt = 0;
  int64_t ArchivedAt = 0;
  std::string Status;
};

struct ServiceAccount {
  std::string ID;
  std::string Name;
  std::string Key;  // the account's secret key; never logged
};

// A non-2xx answer.
struct APIError {
  int StatusCode = 0;
  std::string Type;
  std::string Code;
  std::string Message;

  // "openai: <status>: <message>", with a hint when the key lacks the
  // management scope.
  std::string Text() const;
};

// The answer to a non-2xx status: its code, a reason phrase and the body.
APIError DecodeAPIError(int status, std::string_view body);

// A failed call: the error, and the API's answer when the failure was one.
struct Failure {
  Error error;
  std::optional<APIError> api;
};
template <typename T>
using CallResult = std::expected<T, Failure>;

// Whether the failure is the API answering 404.
bool IsNotFound(const Failure& f);

class Client {
 public:
  struct Options {
    std::string AdminKey;  // the organisation admin key, sent as bearer token
    std::string BaseURL;   // empty: kDefaultBaseURL
    // Empty: a client with a 30-second limit per attempt.
    std::shared_ptr<const httpclient::Client> HTTP;
    // Waits between attempts; false when the context ended first.
    std::function<bool(const Context&, std::chrono::milliseconds)> Sleep;
  };

  explicit Client(Options options);

  // The first listed, unarchived project of exactly that name.
  CallResult<std::optional<Project>> FindProjectByName(const Context& ctx, const std::string& name);
  CallResult<Project> CreateProject(const Context& ctx, const std::string& name);
  CallResult<void> ArchiveProject(const Context& ctx, const std::string& project_id);
  // Never repeated: a repeat after a lost answer would leave a second live key.
  CallResult<ServiceAccount> CreateServiceAccount(const Context& ctx, const std::string& project_id,
                                                  const std::string& name);
  CallResult<void> DeleteServiceAccount(const Context& ctx, const std::string& project_id,
                                        const std::string& account_id);
  // The first service account of the project with exactly that name.
  CallResult<std::optional<ServiceAccount>> FindServiceAccountByName(const Context& ctx,
                                                                     const std::string& project_id,
                                                                     const std::string& name);

 private:
  CallResult<std::string> Do(const Context& ctx, const std::string& method, const std::string& path,
                             const std::optional<std::string>& body, bool retried);
  CallResult<std::string> Attempt(const Context& ctx, const std::string& method,
                                  const std::string& path, const std::optional<std::string>& body);

  Options o_;
};

}  // namespace steerd::openai
