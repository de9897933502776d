// fuzz-libs: FennowProtocol
// Decodes arbitrary payloads as every message type; whatever decodes must re-encode and decode
// to the same message. Half of the inputs are a valid payload with the fuzz bytes spliced in, so
// the strict readers are reached without a seed corpus.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "FennowProtocol/FennowMessage.h"

using namespace fennow;

namespace {

const std::array<std::string_view, 17> validPayloads{
    R"({"capabilities":["a"],"device_id":"d","device_name":"n","platform":"ios","protocol_version":1})",
    R"({"client_device_id":"d","client_public_key_b64":"k","device_name":"n","pairing_nonce":"x","pin_code":"1"})",
    R"({"accepted":true,"mac_device_id":"m","mac_public_key_b64":"k","reason":"r"})",
    R"({"device_id":"d","ephemeral_public_key_b64":"e","nonce_b64":"n","signature_b64":"s"})",
    R"({"accepted":false,"device_id":"d","reason":null,"transcript_signature_b64":"s"})",
    R"({"timestamp_ms":-12,"transport_mode":"ble"})",
    R"({"frontmost_app_name":"a","frontmost_bundle_id":"b","ime_active":true,"is_terminal":false,"secure_input_enabled":true})",
    R"({"cursor_utf16_offset":2,"revision":3,"text":"hi","utterance_id":18446744073709551615})",
    R"({"append_newline":true,"revision":4294967295,"text":"t","utterance_id":1})",
    R"({"reason":"mac_interrupt","utterance_id":1})",
    R"({"key":"return","repeat":false})",
    R"({"filename":"f","inject_mode":"auto","kind":"image","mime_type":"m","sha256":"s","total_bytes":1,"transfer_id":4})",
    "",
    R"({"sha256":"s","total_chunks":2,"transfer_id":4294967295})",
    R"({"inject_action":"none","saved_path":"/p","status":"blocked_secure_input","transfer_id":1})",
    R"({"content_type":"image_ref","text":"t"})",
    R"({"code":"internal","message":"m","recoverable":true})",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t index = data[0] % allMessageTypes.size();
    FennowFrame frame;
    frame.messageType = allMessageTypes[index];
    frame.streamID = data[1];
    if (data[0] & 0x80) {
        // Splice the rest into a valid payload at a position chosen by data[1].
        const std::string_view valid = validPayloads[index];
        const std::size_t at = valid.empty() ? 0 : data[1] % valid.size();
        frame.payload.assign(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(at));
        frame.payload.insert(frame.payload.end(), data + 2, data + size);
        frame.payload.insert(frame.payload.end(), valid.begin() + static_cast<std::ptrdiff_t>(at), valid.end());
    } else {
        frame.payload.assign(data + 2, data + size);
    }
    try {
        const auto message = FennowMessage::decode(frame);
        if (message.messageType() != frame.messageType) std::abort();
        if (!(FennowMessage::decode(message.encodeFrame()) == message)) std::abort();
    } catch (const JSONDecodingError&) {
    }
    return 0;
}
