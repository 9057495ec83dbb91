// Canned Brave replies (in the live API's shapes, under data/brave/) and what the program prints
// for them, shared by the unit and the end-to-end tests of the Brave verbs.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace webtest {

// The bytes of data/brave/`name`; an empty text when the file cannot be read.
inline std::string brave_data(std::string_view name) {
  // TOLVAN_WEB_TEST_DATA is a macro the build must define. Binary mode keeps the bytes exactly as
  // stored.
  std::ifstream in(std::string(TOLVAN_WEB_TEST_DATA) + "/brave/" + std::string(name),
                   std::ios::binary);
  std::ostringstream out;
  // If the file cannot be opened, the insertion writes nothing and the result is empty. A test
  // using a missing fixture then fails when parsing, not here.
  out << in.rdbuf();
  return out.str();
}

// web_search.json, asked as "rust borrow checker" with -n 3.
inline constexpr std::string_view k_search_query = "rust borrow checker";
// Text form: one line per result with title, URL and description separated by tabs, no newline
// after the last line, and no age. The third result has an empty description, so its line ends
// after the URL with no trailing tab.
inline constexpr std::string_view k_search_text =
    "References and Borrowing - The Rust Programming Language\t"
    "https://doc.rust-lang.org/book/ch04-02-references-and-borrowing.html\t"
    "The borrow checker ensures that references are always valid & that you can't have a mutable "
    "reference while an immutable one exists.\n"
    "Understanding the \"borrow checker\" \u2014 a Rust primer\t"
    "https://blog.example.org/posts/borrow-checker?lang=en&ref=brave\t"
    "Lifetimes <'a> explained: why the borrow checker rejects your code, and how to fix it. "
    "Caf\u00e9-style notes.\n"
    "rust-lang/rust: Empowering everyone to build reliable software\t"
    "https://github.com/rust-lang/rust";
// The JSON form keeps the age only for results that carry one, and keeps the third result's empty
// description as "".
inline constexpr std::string_view k_search_json =
    R"({"query":"rust borrow checker","count":3,"results":[)"
    R"({"title":"References and Borrowing - The Rust Programming Language",)"
    R"("url":"https://doc.rust-lang.org/book/ch04-02-references-and-borrowing.html",)"
    R"("description":"The borrow checker ensures that references are always valid & that you )"
    R"(can't have a mutable reference while an immutable one exists.","age":"May 2, 2024"},)"
    R"({"title":"Understanding the \"borrow checker\" )"
    "\u2014"
    R"( a Rust primer","url":"https://blog.example.org/posts/borrow-checker?lang=en&ref=brave",)"
    R"("description":"Lifetimes <'a> explained: why the borrow checker rejects your code, and )"
    "how to fix it. Caf\u00e9-style notes."
    R"(","age":"November 20, 2023"},)"
    R"({"title":"rust-lang/rust: Empowering everyone to build reliable software",)"
    R"("url":"https://github.com/rust-lang/rust","description":""}]})";

// llm_context.json, asked as "sqlite wal mode".
inline constexpr std::string_view k_context_query = "sqlite wal mode";
// Text form: each source as its URL, a tab and its content folded onto one line. Titles are not
// printed.
inline constexpr std::string_view k_context_text =
    "https://sqlite.org/wal.html\tThe default method by which SQLite implements atomic commit and "
    "rollback is a rollback journal. Beginning with version 3.7.0, a new \"Write-Ahead Log\" "
    "option is available.\n"
    "https://www.example.com/blog/sqlite-wal-mode\tWAL mode lets readers and a writer proceed "
    "concurrently.";
// The JSON form keeps content exactly as received, including the newline and the run of three
// spaces that the text form folds away.
inline constexpr std::string_view k_context_json =
    R"({"query":"sqlite wal mode","sources":[)"
    R"({"url":"https://sqlite.org/wal.html","title":"Write-Ahead Logging & SQLite",)"
    R"("content":"The default method by which SQLite implements atomic commit and rollback is a )"
    R"(rollback journal.\nBeginning with version 3.7.0,   a new \"Write-Ahead Log\" option is )"
    R"(available."},)"
    R"({"url":"https://www.example.com/blog/sqlite-wal-mode","title":"How WAL mode works",)"
    R"("content":"WAL mode lets readers and a writer proceed concurrently."}]})";

// chat_completion.json, asked as "why is the sky blue".
inline constexpr std::string_view k_ask_question = "why is the sky blue";
// Text form: the answer with its blank line kept, then one numbered line per citation. The first
// and third citations are the same, and both are printed.
inline constexpr std::string_view k_ask_text =
    "The sky looks blue because air molecules scatter short (blue) wavelengths of sunlight more "
    "than long ones \u2014 Rayleigh scattering.\n\nAt sunset the light crosses more air, so reds "
    "remain.\n"
    "[1] https://en.wikipedia.org/wiki/Rayleigh_scattering\n"
    "[2] https://www.nasa.gov/sky-blue\n"
    "[3] https://en.wikipedia.org/wiki/Rayleigh_scattering";
// The answer's blank line appears as \n\n. The citations list keeps the duplicate in its original
// order.
inline constexpr std::string_view k_ask_json =
    R"({"question":"why is the sky blue","answer":"The sky looks blue because air molecules )"
    R"(scatter short (blue) wavelengths of sunlight more than long ones )"
    "\u2014"
    R"( Rayleigh scattering.\n\nAt sunset the light crosses more air, so reds remain.",)"
    R"("citations":["https://en.wikipedia.org/wiki/Rayleigh_scattering",)"
    R"("https://www.nasa.gov/sky-blue","https://en.wikipedia.org/wiki/Rayleigh_scattering"]})";

}  // namespace webtest
