// The documents tab as data: find changes and their errors, header sort, editability, the
// shell texts it copies, and growing the pipeline from stage templates.
#include "gui/tabs/documents.hpp"

#include "engine/nosql/mongo/value.hpp"

#include <gtest/gtest.h>

namespace ql::gui::tabs {
namespace {

namespace mongo = engine::nosql::mongo;

// Builds a page whose cells all read "x", with one empty document per row so that rows and
// documents have the same length. No primary key is set, so editability rests on a column being
// named _id.
worker::DocumentsGrid grid_with(std::vector<std::string> columns, std::size_t rows) {
    worker::DocumentsGrid grid;
    for (auto& name : columns) {
        grid.grid.columns.push_back(engine::records::Column{name, "string", true, false});
    }
    for (std::size_t i = 0; i < rows; ++i) {
        std::vector<std::string_view> cells(columns.size(), "x");
        grid.grid.rows.append_row(std::span<const std::string_view>(cells));
        grid.documents.emplace_back();
    }
    return grid;
}

// Covers both halves of ApplyFind: a failed check must leave the applied state alone, and a good
// one must trim, apply and return to the first page.
TEST(DocumentsTab, ApplyFindTrimsAndNamesTheFirstBadInput) {
    auto state = new_documents_state("shop", "orders");
    state.page = 3;
    state.skip = 1500;
    state.filter_input = "  { a: 1 } ";
    // Both the sort and the projection are cut short, which shows that checking stops at the first
    // bad input.
    state.sort_input = "{ b: ";
    state.projection_input = "{ c: ";
    auto reload = apply_documents_change(state, documents_change::ApplyFind{});
    EXPECT_FALSE(reload.load);
    ASSERT_TRUE(state.find_error);
    EXPECT_EQ(state.find_error->input, 1U);  // the sort, not the projection after it
    EXPECT_NE(state.find_error->message.find("(position "), std::string::npos);
    EXPECT_EQ(state.page, 3U);  // nothing else changed
    EXPECT_EQ(state.filter, "");

    // Blank inputs pass the check, so only the filter is left to parse and the earlier error must
    // go away.
    state.sort_input = "";
    state.projection_input = "";
    reload = apply_documents_change(state, documents_change::ApplyFind{});
    EXPECT_TRUE(reload.load);
    EXPECT_TRUE(reload.count);
    EXPECT_FALSE(state.find_error);
    EXPECT_EQ(state.filter, "{ a: 1 }");
    EXPECT_EQ(state.page, 0U);
    EXPECT_EQ(state.skip, 0U);

    // Page 2 at the default size of 500 gives a skip of 1000, and no new count because the filter
    // is the same.
    reload = apply_documents_change(state, documents_change::GoToPage{2});
    EXPECT_TRUE(reload.load);
    EXPECT_FALSE(reload.count);
    EXPECT_EQ(state.skip, 1000U);
}

// Each result of header_sort is fed back through apply_documents_change, as a header click would
// do, so the next call sees it as the applied sort.
TEST(DocumentsTab, HeaderSortCyclesAscendingDescending) {
    auto state = new_documents_state("d", "c");
    auto first = header_sort(state, "age");
    EXPECT_EQ(first.sort, "{age: 1}");
    apply_documents_change(state, first);
    EXPECT_EQ(state.sort_input, "{age: 1}");
    state.sort = "{ age : 1 }";  // typed by hand, with blanks
    EXPECT_EQ(header_sort(state, "age").sort, "{age: -1}");
    // Once the descending sort is applied, the next click goes back to ascending; there is no
    // third, unsorted step.
    apply_documents_change(state, header_sort(state, "age"));
    EXPECT_EQ(header_sort(state, "age").sort, "{age: 1}");
    // A name with a blank is not a bare identifier, so the key comes out quoted.
    EXPECT_EQ(header_sort(state, "a b").sort, "{\"a b\": 1}");
}

TEST(DocumentsTab, ProjectionAndIdDecideEditability) {
    struct Case {
        std::string text;
        bool projection;
    };
    // The last case does not parse and still counts as a projection, so a broken text cannot open
    // the page for editing.
    for (const auto& c : {Case{"", false}, Case{"  ", false}, Case{"{}", false}, Case{"{ nom: 1 }", true},
                          Case{"{ nom: ", true}}) {
        EXPECT_EQ(has_projection(c.text), c.projection) << c.text;
    }
    auto state = new_documents_state("d", "c");
    EXPECT_FALSE(can_edit_documents(state));  // nothing loaded
    state.documents = grid_with({"_id", "a"}, 2);
    EXPECT_TRUE(can_edit_documents(state));
    // Set directly on the applied field, as the text in projection_input has no say in
    // editability.
    state.projection = "{ a: 1 }";
    EXPECT_FALSE(can_edit_documents(state));
    state.projection = "";
    // Without an _id column an edit could not name its document, so the page is read-only even
    // with no projection.
    state.documents = grid_with({"a"}, 2);
    EXPECT_FALSE(can_edit_documents(state));

    // The two sides of the limit: exactly one full page suggests a next one, one row fewer does
    // not.
    state.documents = grid_with({"_id"}, 500);
    EXPECT_TRUE(documents_page_full(state));
    state.documents = grid_with({"_id"}, 499);
    EXPECT_FALSE(documents_page_full(state));
}

TEST(DocumentsTab, ShellTexts) {
    // A sort made of blanks is treated as absent, and a blank filter still prints as {}.
    EXPECT_EQ(mongo_find_text("c", "", " ", ""), "db.getCollection(\"c\").find({})");
    EXPECT_EQ(mongo_find_text("c", "", "{ a: 1 }", ""), "db.getCollection(\"c\").find({}).sort({ a: 1 })");
    EXPECT_EQ(mongo_find_text("c", " {x: 1} ", "", "{y: 1}"), "db.getCollection(\"c\").find({x: 1}, {y: 1})");
    EXPECT_EQ(mongo_get_collection_text("a\"b"), "db.getCollection(\"a\\\"b\")");
    EXPECT_EQ(mongo_aggregate_text("c", "  "), "db.getCollection(\"c\").aggregate([])");
    // A dollar sign and an underscore may both start a bare name.
    for (const char* bare : {"age", "$x", "_a1"}) {
        EXPECT_EQ(js_name_or_quoted(bare), bare);
    }
    EXPECT_EQ(js_name_or_quoted("a b"), "\"a b\"");
    EXPECT_EQ(js_name_or_quoted("2a"), "\"2a\"");
    // The accented letter is outside the ASCII ranges, so the name is quoted, but it is not
    // escaped. The empty name and the one that starts with a digit are quoted as well.
    EXPECT_EQ(js_name_or_quoted("prénom"), "\"prénom\"");
    EXPECT_EQ(js_name_or_quoted(""), "\"\"");
    // The no-break space takes two bytes in UTF-8, so this fails if whitespace is stripped byte by
    // byte.
    EXPECT_EQ(strip_whitespace("{ a :\u00a01 }\n"), "{a:1}");

    auto doc = mongo::parse_shell_document("{ _id: 1, name: 'ann', tags: ['a'] }");
    ASSERT_TRUE(doc);
    // The fields keep the order of the document, and the number is printed plainly as relaxed JSON
    // does.
    EXPECT_EQ(document_to_pretty_json(*doc), "{\n  \"_id\": 1,\n  \"name\": \"ann\",\n  \"tags\": [\n    \"a\"\n  ]\n}");
    const auto copy = document_without_id(*doc);
    EXPECT_FALSE(copy.has_key("_id"));
    EXPECT_TRUE(copy.has_key("name"));
    // The shell text is checked by parsing it back and comparing documents, so its exact layout is
    // free to change.
    auto shell = document_to_shell_text(*doc);
    auto back = mongo::parse_shell_document(shell);
    ASSERT_TRUE(back) << shell;
    EXPECT_EQ(*back, *doc);
}

// Follows the pipeline from the default stage through appends, a refusal and a fresh start. The
// exact texts matter here, because the user goes on editing them by hand.
TEST(DocumentsTab, PipelineGrowsAndKeepsATextThatIsNotAnArray) {
    auto state = new_documents_state("d", "c");
    EXPECT_EQ(state.pipeline, "[\n  { $match: {} }\n]");
    add_pipeline_stage(state, "{ $limit: 100 }");
    EXPECT_EQ(state.pipeline, "[\n  { $match: {} },\n  { $limit: 100 }\n]");
    // An empty array must take its first item without a leading comma.
    EXPECT_EQ(append_to_json_array("[]", "{ $count: \"total\" }").value(), "[\n  { $count: \"total\" }\n]");
    // Whitespace before the bracket is kept, while that inside the empty array and after it is
    // dropped.
    EXPECT_EQ(append_to_json_array("  [ ]  \n", "X").value(), "  [\n  X\n]");

    state.pipeline = "{ $match: { a: 1 } }";  // one stage written without brackets
    add_pipeline_stage(state, "{ $limit: 100 }");
    EXPECT_EQ(state.pipeline, "{ $match: { a: 1 } }");
    ASSERT_TRUE(state.pipeline_error);
    EXPECT_NE(state.pipeline_error->find("conservé"), std::string::npos);
    // A blank pipeline starts a new array, and this success also clears the error left by the
    // refusal above.
    state.pipeline = "";
    add_pipeline_stage(state, "{ $limit: 100 }");
    EXPECT_EQ(state.pipeline, "[\n  { $limit: 100 }\n]");
    EXPECT_FALSE(state.pipeline_error);
    EXPECT_EQ(stage_templates().size(), 9U);
}

TEST(DocumentsTab, TheSelectedDocumentGoesToTheEditorUnlessAProjectionHidesFields) {
    auto state = new_documents_state("d", "c");
    worker::DocumentsGrid page = grid_with({"_id", "a"}, 2);
    // Only the second row gets real content, so the checks below prove that the document is picked
    // by the cursor's row.
    page.documents[1] = *mongo::parse_shell_document("{ _id: 7, a: 1 }");
    apply_documents_page(state, std::move(page));
    // Applying the page has reset the grid state, so the cursor is not on a loaded row yet.
    EXPECT_FALSE(document_for_editor(state, false));  // no row chosen
    state.documents_grid.cursor = {grid::RowKind::Row, 1, 0};
    auto edited = document_for_editor(state, false);
    ASSERT_TRUE(edited);
    EXPECT_TRUE(edited->has_key("_id"));
    // The duplicate comes from the same row and differs only in having no _id.
    auto copy = document_for_editor(state, true);
    ASSERT_TRUE(copy);
    EXPECT_FALSE(copy->has_key("_id"));
    EXPECT_TRUE(copy->has_key("a"));
    state.projection = "{ a: 1 }";
    // The row is still selected and valid here, so the refusal comes from the projection alone.
    EXPECT_EQ(document_for_editor(state, false).error(),
              "Lecture seule : la projection masque des champs (modifier ces lignes les effacerait)");
    state.documents_grid.cursor = {grid::RowKind::Row, 5, 0};  // past the page
    // The page has 2 rows, so index 5 must give null instead of reading past the documents.
    EXPECT_EQ(selected_document(state), nullptr);
    // Row 0 exists on the page, so it is the kind of the cursor, not its index, that rules this
    // one out.
    state.documents_grid.cursor = {grid::RowKind::Inserted, 0, 0};  // a row not written yet
    EXPECT_EQ(selected_document(state), nullptr);
}

// Sends each kind of result both ways, good and failed, and checks what stays in the state after a
// failure.
TEST(DocumentsTab, PagesCountsAndAggregationsArrive) {
    auto state = new_documents_state("d", "c");
    apply_documents_page(state, grid_with({"_id", "a"}, 3));
    EXPECT_EQ(state.column_names, (std::vector<std::string>{"_id", "a"}));
    apply_documents_page(state, std::unexpected(std::string("MongoDB : panne")));
    EXPECT_EQ(state.load_error, "MongoDB : panne");
    ASSERT_TRUE(state.documents);  // the last page stays on screen
    apply_documents_count(state, 42U);
    EXPECT_EQ(state.row_count, 42U);
    apply_documents_count(state, std::unexpected(std::string("lent")));
    // Unlike a failed page load, a failed count drops the value it had before.
    EXPECT_FALSE(state.row_count);
    EXPECT_EQ(state.count_error, "lent");
    apply_aggregate_result(state, std::unexpected(std::string("Pipeline : x")));
    EXPECT_EQ(state.pipeline_error, "Pipeline : x");
    // A good result after a failed one must clear the error as well as store the grid.
    apply_aggregate_result(state, grid_with({"n"}, 1));
    EXPECT_FALSE(state.pipeline_error);
    EXPECT_TRUE(state.aggregation);
}

}  // namespace
}  // namespace ql::gui::tabs
