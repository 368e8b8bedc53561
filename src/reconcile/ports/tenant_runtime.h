#pragma once

#include <string>

#include "reconcile/ports/key_values.h"

namespace steerd::reconcile::inline ports {

// Everything the workload runtime needs to start one tenant's workload, or to
// tell whether what runs still matches. A field that changes makes the next
// rollout check see the tenant as off its image.
struct TenantSpec {
  std::string TenantID;
  std::string Slug;
  std::string Kind;
  std::string DesiredImage;
  std::string AppDSN;
  std::string DirectDSN;
  std::string BlobRef;
  std::string Host;
  std::string PublicHost;
  std::string AuthMode;  // "broker" or "off"
  KeyValues AuthConfig;
  std::string MCPURL;
  std::string OpenAIAPIKey;
  std::string AnthropicAPIKey;
  std::string AccessSigningKey;
  bool ReadOnly = false;
  std::string ReadOnlyReason;
  bool Copy = false;
  std::string RestoreDigest;
  std::string FeedbackURL;
  std::string FeedbackToken;
  std::string ControlURL;
  std::string ControlToken;

  bool operator==(const TenantSpec&) const = default;
};

}  // namespace steerd::reconcile::inline ports
