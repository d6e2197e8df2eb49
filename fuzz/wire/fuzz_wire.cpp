// libFuzzer target for the relay client's answer readers.
//
// Input: one selector byte (taken modulo the number of readers), then the answer body as the
// relay would hand it. The readers: operation pages, upload and blob answers, the device list,
// quota and e-mail status, epoch keys (with the wrapped rows decoded), the error body, the
// Retry-After header, and a snapshot both as JSON and as the gzip body (its size bound included).
// A reader must refuse or read, never crash, leak or run away with memory.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/wire/devices.h"
#include "sync/wire/epochs.h"
#include "sync/wire/error.h"
#include "sync/wire/ops.h"
#include "sync/wire/snapshot.h"

namespace wire = velbrin::sync::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  std::span<const std::uint8_t> bytes(data + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());

  switch (selector % 11) {
    case 0:
      (void)wire::parse_get_ops_response(text);
      break;
    case 1:
      (void)wire::parse_post_ops_response(text);
      break;
    case 2:
      (void)wire::parse_put_blob_response(text);
      break;
    case 3:
      (void)wire::devices::parse_list_devices_response(text);
      break;
    case 4:
      (void)wire::parse_quota_response(text);
      break;
    case 5:
      (void)wire::parse_email_status(text);
      break;
    case 6:
      if (auto r = wire::epochs::parse_epoch_keys_response(text)) (void)wire::epochs::decode_wrapped_rows(r->keys);
      break;
    case 7:
      (void)wire::parse_error_envelope(text);
      (void)wire::keep_error_body(std::string(text));
      (void)wire::utf8_lossy(text);
      break;
    case 8: {
      const std::vector<std::pair<std::string, std::string>> headers = {{"Retry-After", std::string(text)}};
      (void)wire::parse_retry_after(headers);
      break;
    }
    case 9:
      (void)wire::parse_snapshot(text);
      break;
    case 10:
      (void)wire::decode_snapshot(bytes);
      break;
  }
  return 0;
}
