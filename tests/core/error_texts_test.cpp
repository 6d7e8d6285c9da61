/*
 * Pins the texts that error codes turn into and the report made for a slot number out of range.
 * Two lookups are checked row by row: the general table, and the one that puts secure-channel
 * texts on top of it. The fixture-based tests then set the fake internet layer's last error and
 * read it back through the module, so the conversion of the raw code is covered as well.
 */
#include "prefetch/error_texts.h"

#include "core_fixture.h"

namespace velonix::testing {
namespace {

TEST(DllErrorText, MapsTheInternetLibraryCodes) {
  // Zero and negative codes give an empty text, and a positive code without an entry gives the
  // fallback. The comparison is exact, so the trailing blanks in some texts count.
  const std::pair<std::int64_t, const char*> rows[] = {
      {0, ""},
      {-5, ""},
      {12001, "No more handles could be generated at this time"},
      {12002, "The request has timed out."},
      {12007, "The server name could not be resolved."},
      {12011, "The request option can not be set, only queried. "},
      {12014,
       "The request to connect and login to an FTP server could not be completed because the supplied "
       "password is incorrect. "},
      {12016, "The requested operation is invalid. "},
      {12021, "A required registry value could not be located. "},
      {12023, "Direct network access cannot be made at this time. "},
      {12029, "The attempt to connect to the server failed."},
      {12031, "The connection with the server has been reset."},
      {12032, "Error details not available."},
      {12035, "Error details not available."},
      {12036, "The request failed because the handle already exists."},
      {12037, "Error details not available."},
      {1, "Error details not available."},
  };
  for (const auto& [code, text] : rows) {
    SCOPED_TRACE("code " + std::to_string(code));
    EXPECT_EQ(DllErrorText(code), text);
  }
}

TEST(InternetErrorText, AddsTheSecureChannelsCodesToTheTable) {
  // 12037 is the code on which the two lookups differ; 12039 shows that a gap between the added
  // codes still ends in the fallback.
  const std::pair<std::int64_t, const char*> rows[] = {
      {0, ""},
      {12029, "The attempt to connect to the server failed."},
      {12037, "The date in the certificate is invalid or has expired"},
      {12038, "The host name in the certificate is invalid or does not match"},
      {12045, "The certificate authority is invalid or incorrect"},
      {12157, "The application experienced an internal error loading the SSL libraries"},
      {12169, "SSL certificate is invalid"},
      {12170, "SSL certificate was revoked"},
      {12039, "Error details not available."},
  };
  for (const auto& [code, text] : rows) {
    SCOPED_TRACE("code " + std::to_string(code));
    EXPECT_EQ(InternetErrorText(code), text);
  }
  // The start-up box keeps its own table.
  EXPECT_EQ(DllErrorText(12037), "Error details not available.");
}

using GetDllError = CoreTest;

TEST_F(GetDllError, ReadsTheLastErrorOfTheInternetLayer) {
  internet.LastError = 12029;
  EXPECT_EQ(m.GetDllError(), "The attempt to connect to the server failed.");
  internet.LastError = 0;
  EXPECT_EQ(m.GetDllError(), "");
  // With no internet layer set, the call must still return, with an empty text.
  m.Internet = nullptr;
  EXPECT_EQ(m.GetDllError(), "");
}

TEST_F(GetDllError, ACodeWithTheTopBitSetIsNegativeAndHasNoText) {
  // The layer's code is unsigned 32-bit but is read as signed: 0xFFFFFFFF becomes -1 and takes the
  // empty text of negative codes. Widened without its sign it would be 4294967295 and get the
  // fallback, as 0x7FFFFFFF does.
  const std::pair<std::uint32_t, const char*> rows[] = {
      {0xFFFFFFFFu, ""},
      {0x80000000u, ""},
      {0x80072EE7u, ""},  // 12007 with a facility: still negative
      {0x7FFFFFFFu, "Error details not available."},
  };
  for (const auto& [code, text] : rows) {
    SCOPED_TRACE("code " + std::to_string(code));
    internet.LastError = code;
    EXPECT_EQ(m.GetDllError(), text);
  }
  EXPECT_TRUE(errors.Texts().empty());
}

using GetPageBrowser = CoreTest;

TEST_F(GetPageBrowser, GivesTheSlotsPageAndReportsASlotAboveTwenty) {
  m.Slots.AssignSlot(3, "http://srv/a.gif", "http://srv/page.htm");
  EXPECT_EQ(m.Slots.GetPageBrowser(3), "http://srv/page.htm");
  // Slot 20 is the last valid number: unassigned, it gives an empty page and no report. Slot 21
  // gives the same empty page, so only the error sink tells the two apart.
  EXPECT_EQ(m.Slots.GetPageBrowser(20), "");
  EXPECT_TRUE(errors.Texts().empty());
  EXPECT_EQ(m.Slots.GetPageBrowser(21), "");
  ASSERT_EQ(errors.Texts().size(), 1u);
  EXPECT_EQ(errors.Texts()[0].rfind("Error '", 0), 0u);
  EXPECT_NE(errors.Texts()[0].find("' in GetPageBrowser function"), std::string::npos);
}

}  // namespace
}  // namespace velonix::testing
