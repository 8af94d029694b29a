/*
 * Feeds broken JSON, as a model might write it for a tool call, to the repair and compares the
 * resulting text exactly. repair_tool_args is tested first as a whole: valid text passes
 * unchanged, faulty text goes through the textual passes of repair_json, and what still does not
 * parse is rebuilt by an extractor that picks out keys and values. The later tests call those
 * stages one at a time, so a failure can be traced to its stage. Size and nesting limits keep very
 * large or deep input from being rewritten.
 */
#include "engine/capabilities/arg_repair/arg_repair.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "engine/toolkit/json.h"

namespace vintrel::arg_repair {
namespace {

TEST(RepairToolArgsTest, RepairsTheUsualFaultsOfModelArguments) {
  struct Case {
    std::string_view name;
    // The tool decides how text that the passes cannot mend is rebuilt: edit_file and task have
    // extractors for their own keys, and other tools get the general one.
    std::string_view tool;
    std::string input;
    // The spacing tells which stage produced the result. The textual passes keep the input's
    // blanks, while a rebuilt object has none and lists its keys in alphabetical order.
    std::string expected;
  };
  // In "C:\new\table.txt" the pairs \n and \t are valid escapes, so only the step that knows path
  // keys can double them. In "C:\Users\x" the pairs are invalid and the general pass doubles them.
  // In the last row the set described as "b" has no prompt and is dropped, so three descriptions
  // give two tasks.
  const Case cases[] = {
      {"a Windows file_path keeps its separators", "write_file",
       R"({"file_path": "C:\new\table.txt"})", R"({"file_path": "C:\\new\\table.txt"})"},
      {"every string after a path key counts as a path", "glob",
       R"({"path": ["C:\temp", "D:\bin"], "x": 1})",
       R"({"path": ["C:\\temp", "D:\\bin"], "x": 1})"},
      {"a path key is matched ignoring case", "read_file", R"({"File_Path": "C:\new.txt"})",
       R"({"File_Path": "C:\\new.txt"})"},
      {"pairs the pre-pass leaves are fixed by the invalid-escape pass", "read_file",
       R"({"path": "C:\Users\x"})", R"({"path": "C:\\Users\\x"})"},
      {"a line feed escape under another key stays one", "write_file",
       R"({"content": "C:\new", "path": "a"})", R"({"content": "C:\new", "path": "a"})"},
      {"a path without a drive is not rewritten", "read_file", R"({"path": "dir\new"})",
       R"({"path": "dir\new"})"},
      {"valid arguments come back byte for byte", "bash", "{ \"command\" : \"ls\" }",
       "{ \"command\" : \"ls\" }"},
      {"any JSON value passes, not only objects", "bash", "[1, 2]", "[1, 2]"},
      {"a fenced object with blank lines around it", "bash", "\n\n```json\n{\"a\": 1}\n```\n\n",
       R"({"a": 1})"},
      {"a bare fence", "bash", "```\n{\"a\": 1}\n```", R"({"a": 1})"},
      {"apostrophes for every quote", "bash", "{'a': 'x', 'b': 2}", R"({"a": "x", "b": 2})"},
      {"mixed apostrophes and quotes are left to the field extractor", "bash", R"({"a": 'x'})",
       R"({"a":"'x'"})"},
      {"a comma missing between a string and the next key", "bash", R"({"a": "x" "b": "y"})",
       R"({"a": "x", "b": "y"})"},
      {"unquoted keys after a brace and after commas", "bash", R"({name: "x", max_count_2: 3})",
       R"({"name": "x", "max_count_2": 3})"},
      {"a key starting with an underscore is not quoted, the extractor takes it", "bash",
       "{_private: 1}", R"({"_private":1})"},
      {"commas directly before closers go", "bash", R"({"a": [1, 2,], "b": 3,})",
       R"({"a": [1, 2], "b": 3})"},
      {"a comma before a space and a brace is rebuilt from the pairs", "bash",
       R"({"b": 1, "a": "x", })", R"({"a":"x","b":1})"},
      {"a raw line feed inside a string", "bash", "{\"a\": \"x\ny\"}", R"({"a": "x\ny"})"},
      {"a raw control character inside a string", "bash", "{\"a\": \"x\x01y\"}",
       R"({"a": "x\u0001y"})"},
      {"a key and value without braces", "bash", R"("a": 1)", R"({"a": 1})"},
      {"an object missing its last brace", "bash", R"({"a": {"b": 1})", R"({"a": {"b": 1}})"},
      {"an array missing its bracket stays as it was", "bash", "[1, 2", "[1, 2"},
      {"empty arguments", "bash", "", "{}"},
      {"white space only", "bash", "  \n", "{}"},
      {"inner quotes followed by letters or parentheses are content", "bash",
       R"j({"text": "say "hi" to "them" (twice)", "n": 2})j",
       R"j({"n":2,"text":"say \"hi\" to \"them\" (twice)"})j"},
      {"nothing to pick out: the raw text", "bash", "][", "]["},
      {"edit_file keeps new_string's own trailing quote and loses old_string's", "edit_file",
       R"({"file_path": "/a.txt", "old_string": "say "hi"", "new_string": "say "bye""})",
       R"({"file_path":"/a.txt","new_string":"say \"bye\"","old_string":"say \"hi","replace_all":false})"},
      {"edit_file is matched ignoring case", "Edit_File",
       R"({"file_path": "/a", "old_string": "x"y", "new_string": "z", "replace_all": true})",
       R"({"file_path":"/a","new_string":"z","old_string":"x\"y","replace_all":true})"},
      {"replace_all before old_string keeps its own value", "edit_file",
       R"({"replace_all": true, "file_path": "/a", "old_string": "x"y", "new_string": "it"})",
       R"({"file_path":"/a","new_string":"it","old_string":"x\"y","replace_all":true})"},
      {"the word true in the new text does not turn replace_all on", "edit_file",
       R"({"replace_all": false, "file_path": "/a", "old_string": "x"y", "new_string": "is true"})",
       R"({"file_path":"/a","new_string":"is true","old_string":"x\"y","replace_all":false})"},
      {"task sets without a tasks key become the multi-task shape", "task",
       R"({"description": "fix "x"", "prompt": "p1", "description": "b", "subagent_type": "k", )"
       R"("description": "c", "prompt": "p3"})",
       R"({"tasks":[{"description":"fix \"x\"","prompt":"p1"},{"description":"c","prompt":"p3"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repair_tool_args(c.tool, c.input), c.expected);
  }
}

TEST(RepairToolArgsTest, WindowsPathsParseToTheirSeparators) {
  // Parses the repaired text, because the aim is the path the tool finally receives and not just
  // well-formed JSON.
  const auto args =
      parse_json(repair_tool_args("write_file", R"({"file_path": "C:\new\table.txt"})"));
  ASSERT_TRUE(args);
  EXPECT_EQ((*args)["file_path"], "C:\\new\\table.txt");
}

// The limit is inclusive: a text of exactly kMaxRepairBytes is still repaired, and one byte more
// comes back as it was.
TEST(RepairToolArgsTest, TextsOverTheCapAreNeverChanged) {
  // A trailing comma the repair would remove, padded with white space up to the size under test.
  const auto padded = [](std::size_t size) {
    // Nine characters long, so it is whole only for sizes of nine and above. A smaller size would
    // cut it instead of padding it.
    std::string text = R"({"a": 1,})";
    text.resize(size, ' ');
    return text;
  };
  const std::string over = padded(kMaxRepairBytes + 1);
  // Compares inside EXPECT_TRUE so that a failure does not print the two large texts.
  EXPECT_TRUE(repair_tool_args("bash", over) == over);
  // The comma and all of the padding are gone, which shows that the repair really ran at this
  // size.
  EXPECT_EQ(repair_tool_args("bash", padded(kMaxRepairBytes)), R"({"a": 1})");
}

TEST(RepairToolArgsTest, DeepNestingPassesButIsNotParsedForRewriting) {
  const auto nested = [](std::size_t depth) {
    // Depth 3 gives "[[[]]]", which is valid JSON at every depth above zero, so only the nesting
    // limit can be a reason to refuse it.
    return std::string(depth, '[') + std::string(depth, ']');
  };
  const std::string deep = nested(100000);
  // Text too deep to parse comes back unchanged instead of being taken apart as broken.
  EXPECT_TRUE(repair_tool_args("bash", deep) == deep);
  // One level beyond the limit fails and the limit itself passes, so the bound is inclusive.
  EXPECT_FALSE(parse_json(nested(kMaxJsonDepth + 1)));
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth)));
  // Brackets inside strings are not nesting.
  EXPECT_TRUE(parse_json("\"" + nested(kMaxJsonDepth + 1) + "\""));
}

// No tool name is involved here, and the result need not be valid JSON. A row shows what the
// passes do to its text and also what they leave alone.
TEST(RepairJsonTest, EachPassOnItsOwn) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string expected;
  };
  // The passes act on one another's output. "\q" is doubled first, and the text then starts with a
  // backslash and gets braces around it. A fence marked JSON in capitals loses its backticks but
  // keeps the word, so it is wrapped as well. In "{a b: 1" neither word is quoted, since a key
  // must follow the brace or comma directly and stand before the colon.
  const Case cases[] = {
      {"an invalid escape outside strings too", R"(\q {"a": "\x"})", R"({\\q {"a": "\\x"}})"},
      {"valid pairs and a lone backslash at the end stay", R"({"a": "\n\u0041\\"} \)",
       R"({"a": "\n\u0041\\"} \)"},
      {"control characters outside strings stay", "{\"a\":\t\"\b\f\r\x1f\"}",
       "{\"a\":\t\"\\b\\f\\r\\u001f\"}"},
      {"the fence match is case-sensitive", "```JSON\n{}\n```", "{JSON\n{}}"},
      {"no comma between a string and the next key's quote without space", R"({"a": "x""b": "y"})",
       R"({"a": "x""b": "y"})"},
      {"no comma when the following string is not a key", R"(["x" "y"])", R"(["x" "y"])"},
      {"keys are quoted only before a colon", "{a b: 1, c : 2, 3d: 4}",
       R"({a b: 1, "c" : 2, "3d": 4})"},
      {"a Unicode key is quoted", "{größe: 1}", R"({"größe": 1})"},
      {"braces in strings do not count", R"({"a": "{"})", R"({"a": "{"})"},
      {"two commas before a closer both go", "[1,,]", "[1]"},
      {"a comma inside a string before a closer stays", R"({"a": ",}"})", R"({"a": ",}"})"},
      {"text that starts with neither brace nor bracket is wrapped", "1, 2", "{1, 2}"},
      {"several missing braces are appended", R"({"a": {"b": {)", R"({"a": {"b": {}}})"},
      {"an unterminated string is not closed", R"({"a": "x)", R"({"a": "x})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repair_json(c.input), c.expected);
  }
}

// The extractor does not need well-formed JSON. It looks for a key and a colon, and the first
// character of the value decides whether it is read as a string, a boolean, a number or plain
// text.
TEST(ExtractJsonFieldsTest, PicksOutPairsByTheirFirstCharacter) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string expected;
  };
  // 18446744073709551616 is 2 to the power of 64, one more than an unsigned 64-bit integer holds,
  // so it becomes a float. A 1 with 400 zeros exceeds a double as well and is written as null. A
  // nested object is not followed: its text ends at the first closing brace and is kept as the
  // string {"x": 1.
  const Case cases[] = {
      {"strings, booleans, integers and floats",
       R"({"s": "a\tb", "t": true, "f": false,)"
       R"( "i": -12, "r": 1.5})",
       R"({"f":false,"i":-12,"r":1.5,"s":"a\tb","t":true})"},
      {"a word that is not a boolean is a string", "{\"t\": trueish}", R"({"t":"trueish"})"},
      {"a number that parses as neither is dropped", "{\"n\": 1.2.3, \"m\": -}", "{}"},
      {"an integer too large for 64 bits is a float", "{\"n\": 18446744073709551616}",
       R"({"n":1.8446744073709552e+19})"},
      {"a float too large is null", "{\"n\": 1" + std::string(400, '0') + "}", R"({"n":null})"},
      {"other values run to the end of the line or a separator", "{\"n\": null, \"o\": {\"x\": 1}}",
       R"({"n":"null","o":"{\"x\": 1"})"},
      {"bare keys, and a later value replaces an earlier one", "a: 1\nb_2: x\na: 3",
       R"({"a":3,"b_2":"x"})"},
      {"a key without a colon is dropped", "{\"a\" \"b\": 1}", R"({"b":1})"},
      {"a string without its closing quote runs to the end", "{\"a\": \"x\\\"y", R"({"a":"x\"y"})"},
      {"a key without its closing quote ends the scan", "{\"a\": 1, \"b", R"({"a":1})"},
      {"a colon at the very end ends the scan", "{\"a\": 1, \"b\":", R"({"a":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The keys are sorted for the comparison, so the order in which pairs were found does not
    // matter.
    EXPECT_EQ(dump_sorted(extract_json_fields(c.input)), c.expected);
  }
}

TEST(ExtractEditFileArgsTest, NeedsTheThreeTextKeysInOrder) {
  // All three keys are present, but old_string comes before file_path, and the order alone makes
  // the extraction give nothing.
  EXPECT_FALSE(
      extract_edit_file_args(R"({"old_string": "a", "file_path": "/x", "new_string": "b"})"));
  EXPECT_FALSE(extract_edit_file_args(R"({"file_path": "/x", "old_string": "a"})"));
  // An empty path is refused even though both texts are there.
  EXPECT_FALSE(
      extract_edit_file_args(R"({"file_path": "", "old_string": "a", "new_string": "b"})"));
  // Refused because both texts are empty, which leaves no edit to make.
  EXPECT_FALSE(
      extract_edit_file_args(R"({"file_path": "/x", "old_string": "", "new_string": ""})"));
  // The keys stand on separate lines, so line feeds between them must be accepted. Escapes are
  // decoded on the way in: old_string holds a real line feed, which is written as \n again when
  // the result is dumped.
  const auto args = extract_edit_file_args("{\"file_path\": \"/x\",\n\"old_string\": \"a\\nb\",\n"
                                           "\"new_string\": \"c \\\"d\\\"\"\n}");
  ASSERT_TRUE(args);
  // The input has no replace_all, and the result states it as false.
  EXPECT_EQ(dump_sorted(*args),
            R"({"file_path":"/x","new_string":"c \"d\"","old_string":"a\nb","replace_all":false})");
}

// Tasks are recovered from the places where known keys stand, so unescaped quotes inside a value
// do not end it.
TEST(ExtractTaskArgsTest, RecoversTasksFromTheirKeySites) {
  struct Case {
    std::string_view name;
    std::string input;
    // Nothing here means that the extractor must give no result at all, which differs from an
    // empty list of tasks.
    std::optional<std::string> expected;
  };
  // The brackets in "src/[x]" lie inside a string and do not end the scope array. In the last row
  // the description 5 is not a string and is skipped, so the prompt "p" and the later description
  // "d" fill one set and make a single task.
  const Case cases[] = {
      {"tasks under a tasks key, with a scope array",
       R"({"tasks": [{"description": "a", "prompt": "p", "scope": ["src/[x]", "b"]}, )"
       R"({"description": "b", "prompt": "q "quoted" here"}]})",
       R"({"tasks":[{"description":"a","prompt":"p","scope":["src/[x]","b"]},)"
       R"({"description":"b","prompt":"q \"quoted\" here"}]})"},
      {"a tasks key without an array gives nothing", R"({"tasks": "none", "description": "a"})",
       std::nullopt},
      {"a set without a prompt gives nothing", R"({"description": "a", "model": "m"})",
       std::nullopt},
      {"a quote followed by a colon is content",
       R"({"description": "the prompt": x", )"
       R"("prompt": "p"})",
       R"({"tasks":[{"description":"the prompt\": x","prompt":"p"}]})"},
      {"a value that is not a string is not stored",
       R"({"description": 5, "prompt": "p", "description": "d"})",
       R"({"tasks":[{"description":"d","prompt":"p"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto args = extract_task_args(c.input);
    // Rows that expect nothing end here, because the lines below read both values.
    if (!c.expected) {
      // The dump is evaluated only when the check fails, and in that case args does hold a value.
      EXPECT_FALSE(args) << dump_sorted(*args);
      continue;
    }
    ASSERT_TRUE(args);
    EXPECT_EQ(dump_sorted(*args), *c.expected);
  }
}

TEST(UnescapeJsonLenientTest, DecodesOnlyTheSimpleEscapes) {
  // The raw string holds eight pairs of a backslash and a character, and each becomes one
  // character.
  EXPECT_EQ(unescape_json_lenient(R"(\"\/\\\b\f\n\r\t)"), "\"/\\\b\f\n\r\t");
  EXPECT_EQ(unescape_json_lenient(R"(\u0041\x\)"), R"(\u0041\x\)");
}

}  // namespace
}  // namespace vintrel::arg_repair
