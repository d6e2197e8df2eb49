// Every fixed label of the sync key schedule, in one place.
//
// These texts are HKDF info strings (and the domain tags of the pairing hashes). Devices that
// share an account derive the same keys only while every build uses exactly these bytes, so they
// must never change once data exists under them. Their lengths are part of the record formats;
// the static_asserts below hold them, and no two labels may be equal (the recovery label shares
// its input key material with the user keys, so equal labels would give equal keys).
#pragma once

#include <array>
#include <string_view>

namespace velbrin::sync::labels {

// User keys from the BIP-39 seed.
inline constexpr std::string_view kUserSign = "velbrin user sign v1";
inline constexpr std::string_view kUserKex = "velbrin user kex v1";
inline constexpr std::string_view kContentMaster = "velbrin content master v1";
inline constexpr std::string_view kMetaKey = "velbrin meta key v1";
static_assert(kUserSign.size() == 20);
static_assert(kUserKex.size() == 19);
static_assert(kContentMaster.size() == 25);
static_assert(kMetaKey.size() == 19);

// Per-envelope subkey: this label followed by the 16 identifier bytes.
inline constexpr std::string_view kEnvelopeSubkey = "velbrin op v1";
static_assert(kEnvelopeSubkey.size() == 13);

// Keys of an epoch from its secret, and the recovery key from the BIP-39 seed.
inline constexpr std::string_view kEpochContentMaster = "velbrin epoch content master v1";
inline constexpr std::string_view kEpochMetaKey = "velbrin epoch meta key v1";
inline constexpr std::string_view kEpochUserSign = "velbrin epoch user sign v1";
inline constexpr std::string_view kRecoveryKex = "velbrin recovery kex v1";
static_assert(kEpochContentMaster.size() == 31);
static_assert(kEpochMetaKey.size() == 25);
static_assert(kEpochUserSign.size() == 26);
static_assert(kRecoveryKex.size() == 23);

// First line of the comparison-code message: 16 bytes ending in a line feed.
inline constexpr std::string_view kPairSas = "velbrin pair v1\n";
static_assert(kPairSas.size() == 16 && kPairSas.back() == '\n');

// Domain tag of the pairing proof: HMAC-SHA256(pair secret, tag || token text || ephemeral key).
inline constexpr std::string_view kPairProof = "velbrin pair proof v1\n";
static_assert(kPairProof.size() == 22 && kPairProof.back() == '\n');

inline constexpr std::array kAll = {kUserSign,       kUserKex,          kContentMaster, kMetaKey,
                                    kEnvelopeSubkey, kEpochContentMaster, kEpochMetaKey, kEpochUserSign,
                                    kRecoveryKex,    kPairSas,          kPairProof};

constexpr bool all_ascii_and_distinct() {
  for (std::size_t i = 0; i < kAll.size(); ++i) {
    for (char c : kAll[i]) {
      if (static_cast<unsigned char>(c) > 0x7e || (c < 0x20 && c != '\n')) return false;
    }
    for (std::size_t j = i + 1; j < kAll.size(); ++j) {
      if (kAll[i] == kAll[j]) return false;
    }
  }
  return true;
}
static_assert(all_ascii_and_distinct(), "labels must be printable ASCII and pairwise different");

}  // namespace velbrin::sync::labels
