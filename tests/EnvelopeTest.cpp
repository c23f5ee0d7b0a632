#include "Crypto.h"
#include "Secrets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <atomic>
#include <thread>

#include "KorvaneControllerServer.h"
#include "TestSupport.h"

namespace {

std::string PrivatePem() {
  return UnscrambleKey(ScrambledPrivateKey());
}

TEST(Base64DecodeTest, DecodesUpToTheFirstForeignCharacter) {
  using namespace std::string_view_literals;
  const std::pair<std::string_view, std::string_view> cases[] = {{"", ""},
                                                                 {"Zm9vYmFy", "foobar"},
                                                                 {"Zm9vYmE=", "fooba"},
                                                                 {"Zm9vYg==", "foob"},
                                                                 {"Zm9vYg", "foob"},
                                                                 {"Zm9v\nYmFy", "foo"},
                                                                 {"Zm9v YmFy", "foo"},
                                                                 {"Zm9v=YmFy", "foo"},
                                                                 {"Zm9v-", "foo"},
                                                                 {"Zm9v\0Ym"sv, "foo"},
                                                                 {"=Zm9v", ""},
                                                                 {"Z", ""},
                                                                 {"AP8+/w==", "\0\xff>\xff"sv},
                                                                 {"\xff\xfe", ""}};
  for (const auto& [text, bytes] : cases) EXPECT_EQ(Base64Decode(text), bytes) << text;
}

TEST(Base64DecodeTest, UndoesAnIndependentEncoder) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(Base64Decode(Base64Encode(bytes)), bytes);
    bytes += static_cast<char>(i * 37);
  }
}

TEST(StoredKeyTest, ThisBuildsKeyFillsItsPlaceExactly) {
  EXPECT_EQ(ScrambledPrivateKey().size(), 2232U);
  const std::string pem = PrivatePem();
  EXPECT_EQ(pem.size(), 1674U);
  EXPECT_TRUE(pem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_EQ(ScrambleKey(pem), ScrambledPrivateKey());
}

TEST(StoredKeyTest, ScramblingIsXorWithARepeatingConstant) {
  EXPECT_EQ(UnscrambleKey(Base64Encode("k4vqzlek4vqzle")), std::string(14, '\0'));
  EXPECT_EQ(UnscrambleKey(Base64Encode("\x20\x34\x76\x71\x7a\x6c\x65\x20")),
            std::string("K\0\0\0\0\0\0K", 8));
}

struct KeyPair {
  explicit KeyPair(unsigned bits) : key(EVP_RSA_gen(bits), EVP_PKEY_free) {}

  [[nodiscard]] std::string Write(void (*writer)(BIO*, EVP_PKEY*)) const {
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    writer(bio.get(), key.get());
    char* data = nullptr;
    const auto size = static_cast<std::size_t>(BIO_get_mem_data(bio.get(), &data));
    return {data, size};
  }

  [[nodiscard]] std::string PrivatePem() const {
    return Write([](BIO* bio, EVP_PKEY* pair) {
      PEM_write_bio_PrivateKey_traditional(bio, pair, nullptr, nullptr, 0, nullptr, nullptr);
    });
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key;
};

class RsaPrivateDecryptTest : public testing::Test {
 protected:
  std::int32_t Open(const std::string& pem, const std::string& text) {
    testing::internal::CaptureStdout();
    Bytes out;
    const std::int32_t result = RsaPrivateDecrypt(pem, text, text.size(), out);
    console = testing::internal::GetCapturedStdout();
    return result;
  }

  std::string console;
};

TEST_F(RsaPrivateDecryptTest, ABlockThatCannotBeOpenedSaysSo) {
  for (const std::string& block : {std::string(257, '\x01'), std::string(5000, '\x01')}) {
    EXPECT_EQ(Open(PrivatePem(), Base64Encode(block)), -1);
    EXPECT_EQ(console, "Envelope Error 0x00AE09: Failed to decrypt the file info\n");
  }
}

TEST_F(RsaPrivateDecryptTest, AKeyThatCannotBeReadSaysSo) {
  const std::string pem = PrivatePem();
  const KeyPair pair(1024);
  const std::string encrypted = pair.Write([](BIO* bio, EVP_PKEY* key) {
    const unsigned char password[] = "password";
    PEM_write_bio_PrivateKey_traditional(bio, key, EVP_aes_128_cbc(), password, 8, nullptr, nullptr);
  });
  const std::string publicPem = pair.Write([](BIO* bio, EVP_PKEY* key) { PEM_write_bio_PUBKEY(bio, key); });
  for (const std::string& text :
       {std::string(), std::string("no key"), pem.substr(0, 800), encrypted, publicPem,
        "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n" + std::string()}) {
    EXPECT_EQ(Open(text, "Zm9v"), -1);
    EXPECT_EQ(console, "Error 0x00AE08: Cannot read the private key\n") << text;
  }
}

// Blinding is kept per thread and modulus, and made anew after 32 operations: more than that of each.
TEST_F(RsaPrivateDecryptTest, OpensBlocksForAnyKeyInAnyOrderOnAnyThread) {
  testing::internal::CaptureStdout();
  const std::array<KeyPair, 3> pairs{KeyPair(1024), KeyPair(2048), KeyPair(2048)};
  std::atomic<int> opened = 0;
  const auto open = [&](const KeyPair& pair, int i) {
    const std::string text = "text " + std::to_string(i);
    const std::string block = Wrap(pair.key.get(), text);
    Bytes out;
    const bool right = RsaPrivateDecrypt(pair.PrivatePem(), block, block.size(), out) ==
                           static_cast<std::int32_t>(text.size()) &&
                       std::string(out.begin(), out.end()) == text;
    if (right) ++opened;
  };
  const auto use = [&] {
    for (const KeyPair& pair : pairs) {
      for (int i = 0; i < 70; ++i) open(pair, i);
    }
    for (int i = 0; i < 30; ++i) open(pairs[static_cast<std::size_t>(i) % 3], i);
  };
  { const std::array<std::jthread, 2> threads{std::jthread(use), std::jthread(use)}; }
  console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(opened, 2 * (3 * 70 + 30)) << console;
}

TEST(AesCbcDecryptTest, AShortIvIsFilledUpWithZeroes) {
  const Bytes key(16, 'k');
  const std::string block(16, 'c');
  EXPECT_EQ(AesCbcDecrypt(key, "abc", block),
            AesCbcDecrypt(key, std::string("abc") + std::string(13, '\0'), block));
}

TEST(WipeOnExitTest, LeavesOnlyZeroesBehind) {
  std::string secret = "a secret that must not stay in memory";
  { const ugs::WipeOnExit wipe(secret); }
  EXPECT_EQ(secret, std::string(secret.size(), '\0'));
}

}  // namespace
