// Pairing endpoints and the pairing code. The enrolled device's calls are signed; the joining
// device's calls are not, and the pair token (a UUID) is their only credential.
//
//   auto start = wire::pair_start(relay, device, uid, 300);
//   std::string code = wire::write_qr_payload({relay, uid, start->pair_token});
//   auto qr = wire::parse_qr_payload(code);     // joining device
//   wire::pair_upload_ephemeral(qr->relay, qr->uid, qr->tok, pub_b64);
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sync/keys.h"
#include "sync/wire/error.h"

namespace velbrin::sync::wire {

struct QrPayload {
  std::string relay;
  std::string uid;
  std::string tok;
  // The pair secret (padded base64 of 32 bytes): it exists only in the code shown on screen and
  // is never sent to the relay.
  std::optional<std::string> sec = std::nullopt;
};

// The joining device's ephemeral key as the relay hands it on, with the proof the joining device
// made with the pair secret (absent when the uploader sent none).
struct PairEphemeral {
  std::string ephemeral_pub;
  std::optional<std::string> mac;
};

struct PairStartResponse {
  std::string pair_token;
  std::int64_t expires_at = 0;
};

struct PairStatusResponse {
  std::string status;
  std::optional<std::string> device_id;
  std::optional<std::string> user_id;
};

[[nodiscard]] std::string write_qr_payload(const QrPayload& p);
[[nodiscard]] Result<QrPayload> parse_qr_payload(std::string_view text);

// A relay URL taken from a pairing code is used only when it is https, or plain http to this
// machine; anything else is refused before any request.
[[nodiscard]] WireResult<void> check_relay_url(std::string_view url);

[[nodiscard]] WireResult<PairStartResponse> pair_start(std::string_view relay_url, const keys::DeviceKeys& device,
                                                       std::string_view user_id, std::uint32_t ttl_seconds);
[[nodiscard]] WireResult<void> pair_upload_ephemeral(std::string_view relay_url, std::string_view user_id,
                                                     std::string_view pair_token, std::string_view ephemeral_pub,
                                                     std::optional<std::string_view> mac = std::nullopt);
[[nodiscard]] WireResult<PairEphemeral> pair_fetch_ephemeral_key(std::string_view relay_url,
                                                                 const keys::DeviceKeys& device,
                                                                 std::string_view user_id, std::string_view pair_token);
// The key alone.
[[nodiscard]] WireResult<std::string> pair_fetch_ephemeral(std::string_view relay_url, const keys::DeviceKeys& device,
                                                           std::string_view user_id, std::string_view pair_token);
[[nodiscard]] WireResult<void> pair_post_wrapped(std::string_view relay_url, const keys::DeviceKeys& device,
                                                 std::string_view user_id, std::string_view pair_token,
                                                 std::string_view wrapped);
[[nodiscard]] WireResult<void> pair_finalize(std::string_view relay_url, const keys::DeviceKeys& device,
                                             std::string_view user_id, std::string_view pair_token,
                                             std::string_view device_sign_pub, std::string_view new_device_id,
                                             std::string_view device_label, std::string_view authorized_sig);
[[nodiscard]] WireResult<std::string> pair_fetch_wrapped(std::string_view relay_url, std::string_view user_id,
                                                         std::string_view pair_token);
[[nodiscard]] WireResult<PairStatusResponse> pair_status(std::string_view relay_url, std::string_view user_id,
                                                         std::string_view pair_token);

}  // namespace velbrin::sync::wire
