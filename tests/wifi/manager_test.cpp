/*
 * Tests the Wi-Fi manager against fake command-line tools. Each test installs the tools it wants,
 * gives numbered nmcli calls canned answers, runs GetStatus or CreateAP, and checks the result,
 * the log lines and the recorded sudo command lines. Status comes from the active-connection
 * listing, an SSID lookup for the first wireless connection, and `hostname -I`. Creation lists
 * devices and tries to modify the existing profile; only when that fails does it delete and add a
 * new one, and then it brings the profile up. Failure cases check that the passphrase is masked in
 * errors and absent from logs.
 */
#include "wifi/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_tools.h"

namespace tavrin::wifi {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using tavrin::testing::Answer;
using tavrin::testing::FakeTools;
using tavrin::testing::LogCapture;

// The passphrase appears word for word in the expected modify and add command lines, so masking
// covers errors and logs but not the command arguments.
const char kPassphrase[] = "s3cret-phrase";

// The sudo calls as "nmcli arg arg ...".
std::vector<std::string> SudoLines(const FakeTools& tools) {
  std::vector<std::string> lines;
  for (const auto& call : tools.CallsOf("sudo")) {
    std::string text;
    // Arguments are joined with single spaces, so an SSID such as My Stage reads like two
    // arguments; the comparisons check text and order only.
    for (const std::string& argument : call.arguments) text += (text.empty() ? "" : " ") + argument;
    lines.push_back(text);
  }
  return lines;
}

void ExpectNoPassphrase(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr(kPassphrase)));
}

TEST(WifiManager, MachineWithoutNetworkManager) {
  struct Case {
    bool sudo;
    std::string error;
  };
  // Without sudo, the exec error is reported and no sudo call is recorded. With sudo but no nmcli,
  // the fake sudo's not-found text and exit status 1 end up in the error.
  const Case cases[] = {
      {false, "create AP: : exec: \"sudo\": executable file not found in $PATH"},
      {true, "create AP: sudo: nmcli: command not found: exit status 1"},
  };
  for (const Case& c : cases) {
    FakeTools tools;
    tools.Install("hostname");
    if (c.sudo) tools.Install("sudo");
    LogCapture log;
    Manager manager;

    // A failed listing still gives an ok result, with mode unknown and empty fields, and no IP is
    // read afterwards.
    Result<Status> status = manager.GetStatus();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->Mode, "unknown");
    EXPECT_EQ(status->SSID, "");
    EXPECT_EQ(status->IP, "");
    EXPECT_THAT(tools.CallsOf("hostname"), IsEmpty());

    Result<void> created = manager.CreateAP("Tavrin", kPassphrase);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().message, c.error);
    // The device listing failed too, so the log names the fallback device wlan0; the failed modify
    // is logged as a missing profile.
    EXPECT_THAT(log.Lines(), ElementsAre("wifi: creating AP \"Tavrin\" on wlan0",
                                         "wifi: Tavrin-AP profile not found, creating new"));
    EXPECT_EQ(SudoLines(tools).size(), c.sudo ? 5u : 0u);  // listing, then device, update, removal, creation
  }
}

TEST(WifiManager, StatusFromActiveConnections) {
  struct Case {
    std::string name;
    std::string active;
    Answer lookup;
    Answer hostname;
    Status expected;
    std::string lookup_name;  // the connection name the lookup gets, when one runs
  };
  const Case cases[] = {
      {"wired only", "802-3-ethernet:Wired connection 1:eth0\n", {}, {"10.0.0.5 \n"},
       {"disconnected", "", "10.0.0.5"}, ""},
      {"access point", "802-3-ethernet:Wired:eth0\n802-11-wireless:Tavrin-AP:wlan0\n",
       {"802-11-wireless.ssid:Studio\n"}, {"192.168.4.1 10.0.0.5\n"}, {"ap", "Studio", "192.168.4.1"}, "Tavrin-AP"},
      {"empty name falls back to the connection", "802-11-wireless:Tavrin-AP:wlan0\n", {"802-11-wireless.ssid:\n"},
       {"192.168.4.1\n"}, {"ap", "Tavrin-AP", "192.168.4.1"}, "Tavrin-AP"},
      {"failed lookup falls back to the connection", "802-11-wireless:Tavrin-AP:wlan0\n", {"Studio", 10},
       {"192.168.4.1\n"}, {"ap", "Tavrin-AP", "192.168.4.1"}, "Tavrin-AP"},
      {"only the first Wi-Fi line counts", "802-11-wireless:Home Net:wlan0\n802-11-wireless:Other:wlan1\n",
       {"802-11-wireless.ssid:Home 5G"}, {"  \n"}, {"ap", "Home 5G", ""}, "Home Net"},
      // The listing escapes colons and backslashes inside a field; the name is read whole.
      {"escaped colon in the name", "802-11-wireless:Home\\:5G:wlan0\n", {"", 10}, {"10.0.0.5\n"},
       {"ap", "Home:5G", "10.0.0.5"}, "Home:5G"},
      {"escaped backslash before a separator", "802-11-wireless:Stage\\\\:wlan0\n",
       {"802-11-wireless.ssid:Stage\\Net\n"}, {"10.0.0.5\n"}, {"ap", "Stage\\Net", "10.0.0.5"}, "Stage\\"},
      {"short lines are skipped", "802-11-wireless:Tavrin-AP\nnonsense\n", {}, {"", 1},
       {"disconnected", "", ""}, ""},
      {"nothing active", "", {}, {"192.168.4.1\n"}, {"disconnected", "", "192.168.4.1"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.Install("sudo");
    tools.Install("nmcli");
    tools.Install("hostname");
    // Answers are indexed by call number per tool: the first nmcli call is the listing, the second
    // the SSID lookup.
    tools.SetAnswer("nmcli", {c.active}, 1);
    tools.SetAnswer("nmcli", c.lookup, 2);
    tools.SetAnswer("hostname", c.hostname);
    Result<Status> status = Manager().GetStatus();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->Mode, c.expected.Mode);
    EXPECT_EQ(status->SSID, c.expected.SSID);
    EXPECT_EQ(status->IP, c.expected.IP);
    std::vector<std::string> sudo = SudoLines(tools);
    // Without a wireless line there is no lookup, so only the listing runs under sudo.
    ASSERT_EQ(sudo.size(), c.lookup_name.empty() ? 1u : 2u);
    EXPECT_EQ(sudo[0], "nmcli -t -f TYPE,NAME,DEVICE con show --active");
    if (!c.lookup_name.empty()) {
      EXPECT_EQ(sudo[1], "nmcli -t -f 802-11-wireless.ssid con show " + c.lookup_name);
    }
    ASSERT_EQ(tools.CallsOf("hostname").size(), 1u);
    EXPECT_THAT(tools.CallsOf("hostname")[0].arguments, ElementsAre("-I"));
  }
}

TEST(WifiManager, CreateUpdatesAnExistingProfile) {
  FakeTools tools;
  tools.Install("sudo");
  tools.Install("nmcli");
  // Only the type wifi counts, so wlan1 is chosen over p2p-dev-wlan1.
  tools.SetAnswer("nmcli", {"eth0:ethernet\np2p-dev-wlan1:wifi-p2p\nwlan1:wifi\nlo:loopback\n"}, 1);
  // The down step fails because the profile is not active, and creation still goes on to bring it
  // up.
  tools.SetAnswer("nmcli", {"", 10, "Error: 'Tavrin-AP' is not an active connection.\n"}, 3);  // down: ignored
  LogCapture log;
  Result<void> created = Manager().CreateAP("My Stage", kPassphrase);
  ASSERT_TRUE(created.ok()) << created.error().message;
  // A successful modify skips delete and add; the profile is taken down and then brought up.
  EXPECT_THAT(SudoLines(tools),
              ElementsAre("nmcli -t -f DEVICE,TYPE dev",
                          std::string("nmcli con modify Tavrin-AP ssid My Stage wifi-sec.psk ") + kPassphrase +
                              " autoconnect yes",
                          "nmcli con down Tavrin-AP", "nmcli con up Tavrin-AP"));
  // The missing-profile line is written only after a failed modify.
  EXPECT_THAT(log.Lines(), ElementsAre("wifi: creating AP \"My Stage\" on wlan1"));
}

TEST(WifiManager, CreateMakesAMissingProfile) {
  struct Case {
    std::string devices;
    Answer device_answer;
    std::string device;
  };
  // The cases are: a wifi device after other types; output read although the listing exits 8; and
  // no wifi device, which falls back to wlan0 despite the p2p-dev-wlan3 line.
  const Case cases[] = {
      {"eth0:ethernet\nwlan0:wifi\np2p-dev-wlan0:wifi-p2p\nlo:loopback\n", {}, "wlan0"},
      {"", {"wlp2s0:wifi\n", 8}, "wlp2s0"},  // read even after a failed run
      {"eth0:ethernet\np2p-dev-wlan3:wifi-p2p\n", {}, "wlan0"},
  };
  for (const Case& c : cases) {
    FakeTools tools;
    tools.Install("sudo");
    tools.Install("nmcli");
    tools.SetAnswer("nmcli", c.devices.empty() ? c.device_answer : Answer{c.devices}, 1);
    // This failed modify is what sends creation down the delete-and-add path.
    tools.SetAnswer("nmcli", {"", 10, "Error: unknown connection 'Tavrin-AP'.\n"}, 2);  // modify
    tools.SetAnswer("nmcli", {"", 10, "Error: unknown connection 'Tavrin-AP'.\n"}, 3);  // delete: ignored
    LogCapture log;
    Result<void> created = Manager().CreateAP("Tavrin", kPassphrase);
    ASSERT_TRUE(created.ok()) << created.error().message;
    std::vector<std::string> sudo = SudoLines(tools);
    ASSERT_EQ(sudo.size(), 5u);
    EXPECT_EQ(sudo[2], "nmcli con delete Tavrin-AP");
    EXPECT_EQ(sudo[3], "nmcli con add type wifi ifname " + c.device +
                           " mode ap con-name Tavrin-AP ssid Tavrin autoconnect yes wifi.band bg wifi-sec.key-mgmt "
                           "wpa-psk wifi-sec.psk " + kPassphrase + " ipv4.addresses 192.168.4.1/24 ipv4.method shared");
    EXPECT_EQ(sudo[4], "nmcli con up Tavrin-AP");
    EXPECT_THAT(log.Lines(), ElementsAre("wifi: creating AP \"Tavrin\" on " + c.device,
                                         "wifi: Tavrin-AP profile not found, creating new"));
  }
}

// The network name is quoted; the device is written as it is, with only control characters
// and bytes that are not UTF-8 written as escapes.
TEST(WifiManager, TheCreateLineQuotesTheNameAndNotTheDevice) {
  struct Case {
    std::string ssid;
    std::string devices;  // the device listing
    std::string logged;
  };
  // The name is quoted, with its quotes, backslashes and newlines escaped. In the device, the
  // carriage return, the escape byte and the invalid \xff are written as escapes, while quotes and
  // backslashes stay as they are.
  const Case cases[] = {
      {"Tavrin", "wlan1:wifi\n", R"(wifi: creating AP "Tavrin" on wlan1)"},
      {"My \"Stage\" \\ 2", "wlan1:wifi\n", R"(wifi: creating AP "My \"Stage\" \\ 2" on wlan1)"},
      {"Stage\nFAKE", "wl\ran\x1b[1m:wifi\n", R"(wifi: creating AP "Stage\nFAKE" on wl\ran\x1b[1m)"},
      {"Stage", "wlan\xff\xe2\x80\xa8:wifi\n", R"(wifi: creating AP "Stage" on wlan\xff\u2028)"},
      {"Stage", "\"w\\lan\":wifi\n", R"(wifi: creating AP "Stage" on "w\lan")"},
  };
  for (const Case& c : cases) {
    FakeTools tools;
    tools.Install("sudo");
    tools.Install("nmcli");
    // Only the device listing is set; the single expected log line shows that the modify is taken
    // as successful.
    tools.SetAnswer("nmcli", {c.devices}, 1);
    LogCapture log;
    Result<void> created = Manager().CreateAP(c.ssid, kPassphrase);
    ASSERT_TRUE(created.ok()) << created.error().message;
    EXPECT_THAT(log.Lines(), ElementsAre(c.logged)) << c.ssid;
  }
}

TEST(WifiManager, CreateFailures) {
  struct Case {
    std::string name;
    bool update_fails;
    int failing_call;  // the nmcli call that fails with the error text below
    std::string expected;
    std::size_t sudo_calls;
  };
  // After a failed modify (call 2), the calls are listing, modify, delete, add, up, so call 4 is
  // the add and call 5 the activation. After a successful modify, they are listing, modify, down,
  // up, so call 4 is the activation. The message is the step name, then the tool's text with its
  // outer newlines trimmed and the passphrase shown as ***, then the exit status, which alone
  // forms the cause.
  const Case cases[] = {
      {"creation", true, 4, "create AP: Error: 802-11-wireless-security.psk: *** is invalid.: exit status 2", 4},
      {"activation after creation", true, 5,
       "activate AP: Error: 802-11-wireless-security.psk: *** is invalid.: exit status 2", 5},
      {"activation after update", false, 4,
       "activate AP: Error: 802-11-wireless-security.psk: *** is invalid.: exit status 2", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.Install("sudo");
    tools.Install("nmcli");
    if (c.update_fails) tools.SetAnswer("nmcli", {"", 10}, 2);
    // The tool's own words, here echoing the passphrase, come into the error masked.
    tools.SetAnswer("nmcli",
                    {"", 2, std::string("\nError: 802-11-wireless-security.psk: ") + kPassphrase + " is invalid.\n"},
                    c.failing_call);
    LogCapture log;
    Result<void> created = Manager().CreateAP("Tavrin", kPassphrase);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().message, c.expected);
    ASSERT_NE(created.error().cause, nullptr);
    EXPECT_EQ(created.error().cause->message, "exit status 2");
    // The count shows that nothing runs after the failing call.
    EXPECT_EQ(SudoLines(tools).size(), c.sudo_calls);
    ExpectNoPassphrase(log.Lines());
  }
}

}  // namespace
}  // namespace tavrin::wifi
