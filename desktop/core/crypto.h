#pragma once
// Key generation, digests and base64 through libgcrypt on both systems.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace heron {

// Starts libgcrypt once; every helper here calls it, and so must other code
// that uses libgcrypt directly.
void initCrypto();

std::string base64(std::string_view bytes);
// Lowercase hexadecimal, two digits a byte, high nibble first.
std::string hexText(std::string_view bytes);
// Standard alphabet with padding; nullopt on any error.
std::optional<std::string> unbase64(std::string_view text);

struct keyPair {
  std::string priv;  // 32 bytes
  std::string pub;   // 32 bytes
};
// X25519 pair from the system's cryptographic random source.
std::expected<keyPair, std::string> x25519Pair();
// The public key of a 32-byte private key (clamped as X25519 does).
std::expected<std::string, std::string> x25519Public(std::string_view priv);

// Random bytes from the strong generator.
std::string randomBytes(size_t n);
std::array<uint8_t, 32> sha256(std::string_view data);
// SHA-256 of a file's content, nullopt when it cannot be opened.
std::optional<std::array<uint8_t, 32>> fileHash(const std::filesystem::path& p);

// AES-256-GCM; sealed form is nonce(12) | ciphertext | tag(16).
std::expected<std::string, std::string> aesGcmSeal(std::string_view key, std::string_view plain);
std::expected<std::string, std::string> aesGcmOpen(std::string_view key, std::string_view sealed);

}  // namespace heron
