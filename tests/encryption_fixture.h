// Test support: encrypted member data made by 7-Zip (7zz 22.01, password
// "corvix", stored), kept as known answers so that the decryption is
// checked against an independent encrypter even where 7zz is missing.
// The plain text is known_answer_text().
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "zip_builder.h"

namespace corvix_test {

// The WinZip AES extra field: vendor version, "AE", strength, real method.
inline std::string aes_field(uint16_t version, uint8_t strength, uint16_t method) {
    std::string f;
    put16(f, 0x9901);
    put16(f, 7);
    put16(f, version);
    f += "AE";
    f.push_back(static_cast<char>(strength));
    put16(f, method);
    return f;
}

// The member's plain text: 20 numbered lines, 1120 bytes.
inline std::string known_answer_text() {
    std::string s;
    char line[80];
    for (int i = 0; i < 20; ++i) {
        std::snprintf(line, sizeof line, "Line %04d of the known answer: corvix reads WinZip AES.\n", i);
        s += line;
    }
    return s;
}

inline std::string from_hex(const char *hex) {
    std::string out;
    for (; hex[0] && hex[1]; hex += 2) {
        auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        out.push_back(static_cast<char>(nibble(hex[0]) << 4 | nibble(hex[1])));
    }
    return out;
}

// -mem=AES256: salt (16), verifier (2), encrypted text (1120),
// authentication code (10), 1148 bytes; the AES field says AE-2, strength
// 3, stored.
inline const char kAesMember[] =
    "82ddaa379e1886a5b41f3897fbe10b2bdfcc84a460b7b0f090f3800bf479e42d7ded74846859fa749a832816e7549af3"
    "db11878c4e7aab9f570c16080af76b468be648f6e99cda064d7afe3641c6b425a2d672c76da70a224f6de7549f8588cd"
    "9ac7f896f00e77515627397382fad1d507165704ed7887ca0a104ea1a263017a4c93ff4c1cd50f037b85c5e97c712115"
    "74c875302de77a6af3d808d0b8ac64220a93e9254bd3ba305d2191c34e0964af3e58fb1cb1203f9250cab462c792cd64"
    "70cb96af29630c3bce4fd8a735cde15b765d73c7623d3021592575fae8e05dec7b65176e330693255dcb51e0b25216aa"
    "922397704c5f33d368402f285720da45ce3addee3d4078cbb5c8b8b21507922fa4c6442698782e34fa3e185fd85600ce"
    "4161866960cfae548a3b5350083e9ae734cb35239d43096235c4d4bc79b7aae76ad0b238fb2ffdc67f13f8f7e964b1b3"
    "c772f84f76ca29f5d8028c685420dbf453977f4f0894be6587e907fe94f3e1d7bbe32f55e7d0ca887ecaff1059621c04"
    "f99cbe92352a5be8c97a82272be334789c8dcd5ffd95c4023be7b08f39ad79621e3ac7a618628ae9bb56a0f95a0ca103"
    "a8321fd0568872ffbdf775e2bc2d79cd6f354b04a8b6e44546eef91c2ccc58b86902f4927d4021fdf5e8bec79bd54250"
    "7fbd64ecf0dd1e85c6cd94354be8049b49769112751b5ef9d975b149210fd9a5eb7b7ddb3af0d9d874e22bc997c47b71"
    "040c5117a7ed47018b71f41ad02178b931205a44cfa18e9ce4216a92bbafa23f37c0a637a4f21d2baf3c9c204f074ca3"
    "50d9f35137e0adb56d0278725bf6dda9e1a4af6ca034cff51162b86c6d82b9c04e44dcb5f164681cdaa8c935600b3ec7"
    "c9ee5ded2fa0ef70bae08dd30469e7024cd3463c3e27cd5e4fd9f06f70446d6c9df7810ac99cb6d2c68a462310f86486"
    "e62852b1c8fb4c055c270fd5fe7f6d2d11d341e8c4a705edf7de3808baab3c8aec8f290d41f57ee7a8698dac07004c37"
    "fd50dac3123a4d17dadbd52a16a7f836d4355c9e87666649a93ff8ead1aaff79e99a778f117381cda9df2a4148f60966"
    "791a52f7f87d72fff26c23835511fe86a83e675987c3cf11c7c8c62894778cc7fe24d6c1cdaa32bf339256142b7fc296"
    "b1b5acb759beb496004b85da9e2b253d710577c4369f7b2aa00ee360e748fe2f34057bfd3f669bb8c39b1acd7da5e2d2"
    "a1a204e4afbcbe048d8be26dc8db5ffadb33c12fbccf74c421cd86162cb25fbbb09737fecae192891440356ad4826be4"
    "9844f931ea7d7634d5e0dd6966d7cdfc445a53aa4b212c15a768085870fb9f14fafd03f01313e95d2709a39d66c84fff"
    "f015e45f4da215d9048b0cd69991bb74f8d32fc570bd671ec73fd09113a802403d555f005fe8e66329940c6608b87d42"
    "2cd6bb696046e2c4a4006eb32477ec7f90c671f5a705f0b9eab28de3ebd136fd089fc1304bb65461845e9901665ae7bd"
    "b7fe089cc7c06a3b1cd2bedb3bdffc50510a83274f732357139a00c00aa5bedff5e2a25c9568f4abafae02989a75b60b"
    "c4446bc48af49ea21821908dcd504c7f11d327b476d40ad83590863c5fc4cb2078e1ba747263e4413e56f6df";
constexpr size_t AES_SALT = 16, AES_TEXT_AT = 18, AES_TEXT = 1120;
constexpr uint8_t AES_STRENGTH = 3;

// -mem=ZipCrypto: the 12-byte header and the first 64 encrypted bytes
// (76 bytes).  The header's last byte checks the CRC's high byte.
inline const char kTraditionalPrefix[] =
    "924d9ad72102501fddda7779044ec28b92256e3251ef8caa4a3d5d6b0f7d12c29f94443e8291a0d13f5836d4328ccd49"
    "c4c464dc5d3a466de812a415c8587ce40ac9631afa27f2a9fb17b1aa";
constexpr uint32_t TRADITIONAL_CRC = 0x8c94965c;

}  // namespace corvix_test
