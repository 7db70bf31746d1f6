/*
 * Tests the credential process code at two levels: ParseProcessOutput on literal JSON text, and
 * RunCredentialProcess on commands that really run. Most of those commands are small shell scripts
 * that the fixture writes into a temporary directory and the test then runs by path. Refusals are
 * checked by looking for a fragment of the error message, and the tables of bad output also check
 * that secrets printed by the command do not turn up in it. The tests need /bin/sh, and two of
 * them read /proc to see descriptors and process states.
 */
#include "config/ssm/process_credentials.h"
#include "core/os/temp_dir_testing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace config::ssm {
namespace {

TEST(ParseProcessOutputTest, Documents) {
  auto c = ParseProcessOutput(
      R"({"Version": 1, "AccessKeyId": "ASIAPROC", "SecretAccessKey": "procsecret",
          "SessionToken": "proctoken", "Expiration": "2024-03-01T00:00:00Z"})");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->credentials.access_key_id, "ASIAPROC");
  EXPECT_EQ(c->credentials.secret_access_key, "procsecret");
  EXPECT_EQ(c->credentials.session_token, "proctoken");
  // Expiration becomes seconds since the epoch: 1704067200 for the start of 2024 plus 60 days (31
  // + 29, a leap year) of 86400 seconds gives 1709251200.
  EXPECT_EQ(c->expires_at, 1709251200);

  // JSON null must act like an absent member: an empty token and no expiry, not a parse error.
  c = ParseProcessOutput(R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"S",
                             "SessionToken":null,"Expiration":null})");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->credentials.session_token, "");
  EXPECT_EQ(c->expires_at, std::nullopt);

  // A missing Version, the string "1" and the number 2 get the same refusal, so the type of
  // Version matters as well as its value.
  struct {
    const char* in;
    const char* want;
  } bad[] = {
      {"AccessKeyId=A secret=topsecret", "its output is not a JSON object"},
      {R"({"AccessKeyId":"A","SecretAccessKey":"topsecret"})", "is not of Version 1"},
      {R"({"Version":"1","AccessKeyId":"A","SecretAccessKey":"topsecret"})", "is not of Version 1"},
      {R"({"Version":2,"AccessKeyId":"A","SecretAccessKey":"topsecret"})", "is not of Version 1"},
      {R"({"Version":1,"AccessKeyId":"A"})", "lacks AccessKeyId or SecretAccessKey"},
      {R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"topsecret","Expiration":"soon"})",
       "has a bad Expiration"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.in);
    auto r = ParseProcessOutput(b.in);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(b.want), std::string::npos) << r.error().message();
    // The message may say what is wrong with the output but must not quote it, since the output
    // can hold the secret key.
    EXPECT_EQ(r.error().message().find("topsecret"), std::string::npos);
  }
}

class RunProcessTest : public core::os::TempDirTest {
 protected:
  RunProcessTest() : TempDirTest("ssm-proc") {}

  // Writes an executable shell script and returns its path; a second call with the same name
  // replaces the first script. The stream is a temporary, so the file is flushed and closed at the
  // end of that statement. Running a file that is still open for writing can fail with "text file
  // busy".
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0700);
    return path;
  }
};

// A document without SessionToken and Expiration, which are optional. It has no final newline, so
// the scripts add their own.
constexpr char kGood[] =
    R"(echo '{"Version": 1, "AccessKeyId": "ASIAPROC", "SecretAccessKey": "procsecret"}')";

TEST_F(RunProcessTest, GoodCommandWithArguments) {
  // Exit status 9 means that 'a b' did not arrive as one argument, and 8 that a line could be read
  // from standard input, which has to be at its end. Either one would show up in the error
  // message.
  std::string script = Script("good", std::string("test \"$1\" = 'a b' || exit 9\n") +
                                          "read line && exit 8\n" + kGood + "\n");
  auto c = RunCredentialProcess(script + " 'a b'");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->credentials.access_key_id, "ASIAPROC");
  EXPECT_EQ(c->credentials.secret_access_key, "procsecret");
}

// The listing prints one descriptor per line and tr turns each newline into a space, hence the
// trailing space in '0 1 2 3 '. On a mismatch the script writes the list to standard error, so the
// failure names the extra descriptors.
TEST_F(RunProcessTest, OnlyTheStandardDescriptorsPass) {
  // The script succeeds only when descriptors 3 and up are closed.
  // (3 is the listing's own directory.)
  std::string script =
      Script("fds", std::string("fds=$(ls /proc/self/fd | tr '\\n' ' ')\n"
                                "[ \"$fds\" = '0 1 2 3 ' ] || { echo \"$fds\" >&2; exit 5; }\n") +
                        kGood + "\n");
  // A plain fork and exec would hand this descriptor on to the script; without it the test could
  // pass by luck.
  int inheritable = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC
  // A number below 3 would count as a standard descriptor, and the script would not notice that it
  // leaked.
  ASSERT_GE(inheritable, 3);
  auto c = RunCredentialProcess(script);
  ::close(inheritable);
  EXPECT_TRUE(c.ok()) << c.error().message();
}

TEST_F(RunProcessTest, Failures) {
  // Empty limits take the defaults, whose output limit the huge output row shows to be 1048576
  // bytes. The first row also shows that a newline and tab in the complaint become one space. The
  // row with closed pipes reaches end of file at once, so the deadline has to cover the wait for
  // the exit as well as the reading.
  struct {
    std::string name;
    std::string body;
    ProcessLimits limits;
    std::string want;
  } cases[] = {
      {"failing, with its complaint",
       "echo '{\"AccessKeyId\":\"ASIALEAK\",\"SecretAccessKey\":\"topsecret\"}'\n"
       "printf 'token expired\\n\\tlogin again\\n' >&2\nexit 3\n",
       {},
       "run\" exited with status 3: token expired login again"},
      {"bad output",
       "echo 'SecretAccessKey=topsecret'\n",
       {},
       "credential_process: its output is not a JSON object"},
      {"killed", "kill -TERM $$\n", {}, "run\" was ended by signal 15"},
      {"slow",
       "sleep 30\n",
       {std::chrono::milliseconds(300), 1 << 20},
       "run\" did not finish within 300 ms"},
      {"slow with its pipes closed",
       "exec >/dev/null 2>&1\nsleep 30\n",
       {std::chrono::milliseconds(300), 1 << 20},
       "did not finish"},
      {"huge output",
       "head -c 3000000 /dev/zero | tr '\\0' 'x'\n",
       {},
       "run\" wrote more than 1048576 bytes"},
      {"huge complaint is cut",
       "head -c 100000 /dev/zero | tr '\\0' 'e' >&2\nexit 1\n",
       {},
       "eeee..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = Script("run", c.body);
    auto start = std::chrono::steady_clock::now();
    auto r = RunCredentialProcess(script, c.limits);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().find("topsecret"), std::string::npos);
    EXPECT_EQ(r.error().message().find("ASIALEAK"), std::string::npos);
    // The 100000 bytes of complaint in the last row must be cut, not copied whole into the
    // message.
    EXPECT_LT(r.error().message().size(), 1300u);
    // The slow scripts sleep for 30 seconds, so staying below 10 shows that they were killed and
    // not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

// The script starts a sleep in the background, records its pid and waits, so both processes are
// alive at the deadline. Killing only the shell would leave the sleep running.
TEST_F(RunProcessTest, DeadlineEndsTheWholeGroup) {
  std::string pidfile = dir_ + "/child.pid";
  std::string script = Script("group", "sleep 60 &\necho $! > " + pidfile + "\nwait\n");
  auto r = RunCredentialProcess(script, {std::chrono::milliseconds(500), 1 << 20});
  ASSERT_FALSE(r.ok());
  std::ifstream in(pidfile);
  pid_t grandchild = 0;
  // The script has 500 ms to write this file; if it did not, the test stops here and does not go
  // on to look up pid 0.
  ASSERT_TRUE(in >> grandchild);
  // Killed with the group (it may linger briefly as a zombie of init).
  bool gone = false;
  // Polls for at most about 100 * 20 ms = 2 s, far less than the 60 s sleep, so a sleep that ended
  // by itself cannot pass for a killed one.
  for (int i = 0; i < 100 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    // The stat file starts with the pid, the name in parentheses and the state letter. A failed
    // read means that the process is gone, and Z that it is dead but not yet reaped.
    gone = !(stat >> pid >> comm >> state) || state == "Z";
    if (!gone) usleep(20000);
  }
  EXPECT_TRUE(gone);
}

TEST_F(RunProcessTest, CommandsThatCannotStart) {
  struct {
    std::string command;
    std::string want;
  } cases[] = {
      {"", "credential_process: the command is empty"},
      {"'unclosed", "credential_process: a single quote is not closed"},
      {"no-such-program-on-the-path-4711", "\"no-such-program-on-the-path-4711\" not found"},
      {"/nonexistent/creds", "cannot run \"/nonexistent/creds\": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = RunCredentialProcess(c.command);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
  // A program found on PATH runs.
  auto r = RunCredentialProcess("true");
  // The program true exits with 0 and prints nothing, so a complaint about the output proves that
  // it was found and run.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "credential_process: its output is not a JSON object");
}

}  // namespace
}  // namespace config::ssm
