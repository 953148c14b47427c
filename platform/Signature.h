#pragma once
// Ed25519 signatures: whatever the program takes from the network and acts on (the update list) must be signed by
// the publisher's key, whose public half lies in a PEM file on this machine.
#include <cstddef>
#include <string>

namespace platform {

// Verifies a 64-byte Ed25519 signature over exactly the `size` bytes at `data` against the public key in the PEM
// file ("-----BEGIN PUBLIC KEY-----"). The key decides whom the program trusts, so the file must be a regular file
// (not a symbolic link) in a folder, both owned by root or this user and writable by neither group nor others;
// any other key is refused. Returns true only for a good signature; otherwise `reason` (may be null) says why.
bool VerifyEd25519Signature(const void* data, size_t size, const void* signature, size_t signatureSize,
                            const std::string& publicKeyFile, std::string* reason = nullptr);

}  // namespace platform
