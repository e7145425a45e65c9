// Downloads on several threads at once share no state: each gets its own
// body intact while another thread changes the trusted root setting.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "downloader.h"
#include "https_test_server.h"
#include "mirova_https.h"

namespace {

TEST(DownloadThreads, ConcurrentDownloadsEachGetTheirOwnBody) {
  https_test::quiet_logs();
  const norva_test::Pki& pki = norva_test::test_pki();
  norva_test::TempDir dir;
  const std::string a = https_test::random_bytes(200000, 1);
  const std::string b = https_test::random_bytes(70000, 2);
  ASSERT_TRUE(norva_test::write_file(dir.file("a"), a));
  ASSERT_TRUE(norva_test::write_file(dir.file("b"), b));
  https_test::ContentServer server;
  ASSERT_TRUE(server.start(dir.path(), pki.server_crt, pki.server_key));
  const std::string ca = norva_test::read_file(pki.ca_crt);
  https_set_ca_cert(ca.c_str());

  std::atomic<int> good{0};
  std::atomic<bool> done{false};
  // Re-sets the same root meanwhile: the setting is copied under its lock.
  std::thread setter([&] {
    while (!done) https_set_ca_cert(ca.c_str());
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; t++) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 3; i++) {
        const bool first = (t + i) % 2 == 0;
        const std::string url = server.url(first ? "a?chunk=999" : "b");
        download_chunk_t chunk{nullptr, 0};
        if (http_download(url.c_str(), &chunk) != 0) continue;
        if (std::string(chunk.memory, chunk.size) == (first ? a : b)) good++;
        free(chunk.memory);
      }
    });
  }
  for (auto& w : workers) w.join();
  done = true;
  setter.join();
  https_set_ca_cert(nullptr);
  EXPECT_EQ(good, 12);
}

}  // namespace
