// SPDX-License-Identifier: GPL-2.0-or-later
// The sentence of a refusal that says when access returns, and the page that carries it.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "portal/http.h"
#include "support/socket_pair.h"

namespace {

TEST(ResumeSentence, NamesTheDayAsAHouseholdSaysIt) {
  struct Case {
    long long days_ahead;
    int weekday, time_of_day;
    const char* sentence;
  };
  const Case cases[] = {
      {0, 2, 16 * 3600, "Access resumes today at 16:00."},
      {1, 3, 7 * 3600 + 1800, "Access resumes tomorrow at 07:30."},
      {2, 4, 0, "Access resumes Thursday at 00:00."},
      {6, 1, 23 * 3600 + 1800, "Access resumes Monday at 23:30."},
      {7, 2, 16 * 3600, "Access resumes next Tuesday at 16:00."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resume_sentence(c.days_ahead, c.weekday, c.time_of_day), c.sentence);
}

TEST(HtmlEscaped, EscapesWhatMarkupReads) {
  EXPECT_EQ(html_escaped(R"(<b>"Tom" & 'Jerry'</b>)"),
            "&lt;b&gt;&quot;Tom&quot; &amp; &#39;Jerry&#39;&lt;/b&gt;");
  EXPECT_EQ(html_escaped("Access resumes today at 16:00."), "Access resumes today at 16:00.");
}

// The status line and headers as every 503 has them; the body the message, the escaped sentence
// and the line end.
TEST(Answers, UnavailableWithASentenceKeepsTheHeader) {
  SocketPair s(SOCK_SEQPACKET);
  send_unavailable_with(s.ours, "You do not have internet access at this time.",
                        "Access resumes <Tuesday> at 16:00.");
  EXPECT_EQ(s.peer_records(),
            (std::vector<std::string>{
                "HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/html\r\nConnection: "
                "close\r\n\r\n",
                "You do not have internet access at this time. Access resumes &lt;Tuesday&gt; at "
                "16:00.\r\n"}));
}

}  // namespace
