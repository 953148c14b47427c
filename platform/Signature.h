#pragma once
// Ed25519 signatures: whatever the program takes from the network and acts on (the update list) must be signed by
// the publisher's key, whose public half lies in a PEM file on this machine.
#include <cstddef>
#include <string>

namespace platform {

// Verifies a 64-byte Ed25519 signature over exactly the `size` bytes at `data` against the public key in the PEM
// file ("-----BEGIN PUBLIC KEY-----"). The key decides whom the program trusts, so the file must be a regular file
// (not a symbolic link) owned by root or by the user the program runs as and writable by neither group nor
// others; and so must be every folder above it up to "/" (along the path as written and along the path it leads
// to), save that a folder with the sticky bit, such as /tmp, may be writable by all. Any other key is refused.
// Returns true only for a good signature; otherwise `reason` (may be null) says why.
bool VerifyEd25519Signature(const void* data, size_t size, const void* signature, size_t signatureSize,
                            const std::string& publicKeyFile, std::string* reason = nullptr);

}  // namespace platform
