/*
 * Checks the shared helpers: the PKI files exist and the server certificate verifies against the
 * test CA, a child's output is captured and stop ends the child, and a TempDir disappears along
 * with its contents.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "norva_test/support.h"

using namespace norva_test;

TEST(TestSupport, PkiFilesExistAndChain) {
  const Pki& p = test_pki();
  for (const auto& f : {p.ca_crt, p.server_crt, p.server_key, p.client_crt, p.other_ca_crt})
    EXPECT_FALSE(read_file(f).empty()) << f;
  std::string cmd = "openssl verify -CAfile '" + p.ca_crt + "' '" + p.server_crt + "' >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(TestSupport, ProcessOutputIsCapturedAndStopped) {
  Process p;
  // exec makes sleep replace the shell, so the tracked pid is the sleeping process itself.
  ASSERT_TRUE(p.start({"sh", "-c", "echo ready; exec sleep 30"}));
  EXPECT_TRUE(p.wait_for_output("ready"));
  EXPECT_TRUE(p.running());
  p.stop();
  EXPECT_FALSE(p.running());
}

TEST(TestSupport, TempDirIsRemoved) {
  std::string path;
  {
    TempDir d;
    path = d.path();
    ASSERT_TRUE(write_file(d.file("x"), "1"));
  }
  struct stat st;
  EXPECT_NE(stat(path.c_str(), &st), 0);
}
