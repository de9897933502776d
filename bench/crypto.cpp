// bench-libs: FennowCrypto
// Handshake CPU per side beside OpenSSL's own cost of one P-256 sign + verify + ECDH (with keys already parsed),
// and the session cipher's seal/open throughput on 64 KiB payloads.

#include <benchmark/benchmark.h>

#include <memory>

#include <openssl/evp.h>

#include "FennowCrypto/CryptoPrimitives.h"
#include "FennowCrypto/DeviceIdentity.h"
#include "FennowCrypto/FennowSessionCipher.h"
#include "FennowCrypto/MutualAuthHandshake.h"

namespace {

using namespace fennow;

// Compares raw OpenSSL operations with the handshake and session cipher built in the library.
// Keys, nonces and payloads are prepared before each timing loop, so that key generation and
// random data stay out of the figures. The two handshake runs share the Parties fixture, which
// holds both identities, the pairing secret and the nonce: the initiator run needs a new answer in
// every round, while the responder run answers one challenge repeatedly. The cipher runs convert
// their iteration count into bytes, so that the report shows throughput.
struct PKeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

// The reference: OpenSSL alone, keys generated once, one ECDSA P-256/SHA-256 sign, one verify and one ECDH.
void OpenSSLSignVerifyECDH(benchmark::State& state) {
    PKey signer(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    PKey mine(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    PKey peer(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    // The 197 bytes after the three given ones are zero, so every round signs the same 200 bytes.
    unsigned char message[200] = {1, 2, 3};
    // A DER-encoded P-256 signature is at most 72 bytes long, so 80 leaves room.
    unsigned char signature[80];
    unsigned char secret[32];
    for (auto _ : state) {
        // EVP_DigestSign reads this as the buffer's capacity and overwrites it with the length
        // written. DER signatures vary in length, so the capacity must be restored in each round.
        std::size_t signatureLength = sizeof signature;
        EVP_MD_CTX* sign = EVP_MD_CTX_new();
        EVP_DigestSignInit(sign, nullptr, EVP_sha256(), nullptr, signer.get());
        EVP_DigestSign(sign, signature, &signatureLength, message, sizeof message);
        EVP_MD_CTX_free(sign);

        EVP_MD_CTX* verify = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(verify, nullptr, EVP_sha256(), nullptr, signer.get());
        const int valid = EVP_DigestVerify(verify, signature, signatureLength, message, sizeof message);
        EVP_MD_CTX_free(verify);

        // A new context per round puts its setup and the peer key check into the measured cost.
        EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new_from_pkey(nullptr, mine.get(), nullptr);
        std::size_t secretLength = sizeof secret;
        EVP_PKEY_derive_init(derive);
        EVP_PKEY_derive_set_peer(derive, peer.get());
        EVP_PKEY_derive(derive, secret, &secretLength);
        EVP_PKEY_CTX_free(derive);
        if (valid != 1) state.SkipWithError("verification failed");
        benchmark::DoNotOptimize(secret);
    }
}
BENCHMARK(OpenSSLSignVerifyECDH)->Unit(benchmark::kMicrosecond);

struct Parties {
    DeviceIdentity phone{"phone-bench"};
    DeviceIdentity mac{"mac-bench"};
    Bytes pairing = CryptoPrimitives::randomBytes(32);
    Bytes nonce = CryptoPrimitives::randomBytes(32);
};

// The phone's side: beginInitiator + finalizeInitiator (the responder's answer is made outside the timing).
void HandshakeInitiator(benchmark::State& state) {
    Parties p;
    for (auto _ : state) {
        auto begun = MutualAuthHandshake::beginInitiator(p.phone, p.nonce);
        // The answer depends on this round's challenge, so it cannot be made before the loop.
        // Pausing keeps the responder's work out of the initiator's time.
        state.PauseTiming();
        auto answer = MutualAuthHandshake::respond(begun.challenge, p.mac, p.phone.publicKeyRaw(), p.pairing);
        state.ResumeTiming();
        auto cipher =
            MutualAuthHandshake::finalizeInitiator(begun, answer.authOk, "phone-bench", p.mac.publicKeyRaw(), p.pairing);
        benchmark::DoNotOptimize(cipher);
    }
}
BENCHMARK(HandshakeInitiator)->Unit(benchmark::kMicrosecond);

// The Mac's side: respond (verify the challenge, ephemeral key, ECDH, sign, derive the keys).
void HandshakeResponder(benchmark::State& state) {
    Parties p;
    const Bytes phoneKey = p.phone.publicKeyRaw();
    // Only the challenge is kept; building it once leaves nothing but respond inside the timed
    // loop.
    const auto challenge = MutualAuthHandshake::beginInitiator(p.phone, p.nonce).challenge;
    for (auto _ : state) {
        auto result = MutualAuthHandshake::respond(challenge, p.mac, phoneKey, p.pairing);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(HandshakeResponder)->Unit(benchmark::kMicrosecond);

constexpr std::size_t payloadSize = 64 * 1024;

void Seal64KiB(benchmark::State& state) {
    const FennowSessionCipher cipher(CryptoPrimitives::randomBytes(32), CryptoPrimitives::randomBytes(32), true);
    const Bytes payload = CryptoPrimitives::randomBytes(payloadSize);
    const Bytes header(8, 1);
    for (auto _ : state) {
        auto sealed = cipher.seal(payload, header);
        benchmark::DoNotOptimize(sealed);
    }
    // Only payload bytes count: 1,000 rounds report 65,536,000 bytes, without the header or
    // anything that sealing adds.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payloadSize));
}
BENCHMARK(Seal64KiB);

void Open64KiB(benchmark::State& state) {
    const Bytes shared = CryptoPrimitives::randomBytes(32);
    const Bytes pairing = CryptoPrimitives::randomBytes(32);
    // Both ciphers take the same two secrets and differ only in the flag, which gives them
    // opposite ends of one session.
    const FennowSessionCipher sender(shared, pairing, true);
    const FennowSessionCipher receiver(shared, pairing, false);
    const Bytes header(8, 1);
    // Sealing happens once, before timing starts; the loop then opens the same message each time.
    const Bytes sealed = sender.seal(CryptoPrimitives::randomBytes(payloadSize), header);
    for (auto _ : state) {
        auto opened = receiver.open(sealed, header);
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payloadSize));
}
BENCHMARK(Open64KiB);

}  // namespace

BENCHMARK_MAIN();
