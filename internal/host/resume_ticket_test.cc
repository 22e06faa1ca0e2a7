/*
 * Pins the ticket's exact JSON text with one round trip, then lists texts that must fail to
 * decode.
 */
#include "internal/host/resume_ticket.h"

#include <gtest/gtest.h>

namespace kr::host {
namespace {

TEST(ResumeTicketTest, ATicketReadsBackAsWritten) {
  // The nine-digit fraction shows that encoding and decoding keep single nanoseconds.
  const ResumeTicket ticket{"123456789", base::Time(std::chrono::nanoseconds(1740824490123456789))};
  const std::string text = EncodeResumeTicket(ticket);
  EXPECT_EQ(text, R"({"master":"123456789","until":"2025-03-01T10:21:30.123456789Z"})");
  EXPECT_EQ(DecodeResumeTicket(text).value(), ticket);
}

TEST(ResumeTicketTest, WhatIsNotATicketIsAnError) {
  // Among these, year 8757 lies beyond what a signed 64-bit count of nanoseconds since 1970
  // reaches (about 2262).
  for (const char* text : {
           "",
           "[]",
           R"({"master":"123456789"})",
           R"({"master":123456789,"until":"2025-03-01T10:21:30Z"})",
           R"({"master":"123456789","until":"tomorrow"})",
           R"({"master":"123456789","until":"8757-12-01T08:00:00Z"})",
           R"({"master":"123456789","until":"2025-03-01T10:21)",
       }) {
    EXPECT_FALSE(DecodeResumeTicket(text).ok()) << text;
  }
}

}  // namespace
}  // namespace kr::host
