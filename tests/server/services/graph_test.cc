// Graph construction: the generator, module copies, wiring, the structural
// check and Build.
#include "server/services/graph.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "crypto/cyclic/group.h"
#include "primitives/log/log.h"
#include "server/services/errors.h"
#include "server/services/fixtures.h"

namespace corvane::services {
namespace {

// Handler for tests that read results directly. Reports passed to it are dropped, so a test that
// cares about one has to install its own handler.
void ignoreErrors(const std::string&, const std::string&, const Error&) {}

// Threads come last here but third in NewGraphGenerator, so the arguments are reordered on the way
// through. An outputSize of 0 makes the generator fall back to minInput.
GraphGenerator Gen(std::uint32_t minInput, std::uint32_t outputSize = 0, float outputThreshold = 0,
                   std::uint8_t threads = 1) {
  return NewGraphGenerator(minInput, ignoreErrors, threads, outputSize, outputThreshold);
}

TEST(GraphGeneratorTest, KeepsItsValuesAndDefaultsTheOutputSize) {
  // The output size is passed as 0 and read back as 4, the minimum input size. 0.5 is exact in
  // binary, so comparing floats with == is sound.
  GraphGenerator g = NewGraphGenerator(4, ignoreErrors, 3, 0, 0.5f);
  EXPECT_EQ(g.GetMinInputSize(), 4u);
  EXPECT_EQ(g.GetDefaultNumTh(), 3);
  EXPECT_EQ(g.GetOutputSize(), 4u);
  EXPECT_EQ(g.GetOutputThreshold(), 0.5f);
  EXPECT_EQ(Gen(4, 8).GetOutputSize(), 8u);
  EXPECT_EQ(Gen(1, 0, 1.0f).GetOutputThreshold(), 1.0f);

  // A graph keeps the handler it was made with.
  int calls = 0;
  g.SetErrorHandler([&](const std::string&, const std::string&, const Error&) { ++calls; });
  auto graph = g.NewGraph("G", std::make_shared<FakeStream>());
  // Replacing the generator's handler after NewGraph must not reach the graph. The call below
  // still lands in the counting lambda, so calls becomes 1 and not 0.
  g.SetErrorHandler(ignoreErrors);
  graph->GetGenerator().GetErrorHandler()("G", "m", Error::New("x"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(graph->GetName(), "G");
  EXPECT_EQ(graph->GetStream()->GetName(), "FakeStream");
}

TEST(ErrorsTest, SentinelsHaveTheirTextsAndIdentity) {
  EXPECT_EQ(ErrTypeAssert.Text(), "type assert failed");
  EXPECT_EQ(ErrIntOutsideGroup.Text(), "cyclic int is outside of the prescribed group");
  EXPECT_EQ(ErrIntOutsideBatch.Text(), "cyclic int is outside of the prescribed batch");
  // Is() compares identity and not text: wrapping keeps the match, while a new error with the very
  // same words does not match.
  EXPECT_TRUE(Wrap(ErrTypeAssert, "adapter").Is(ErrTypeAssert));
  EXPECT_FALSE(Error::New("type assert failed").Is(ErrTypeAssert));
  EXPECT_FALSE(ErrTypeAssert.Stack().empty());
}

TEST(ModuleTest, DeepCopyKeepsOnlyTheDeclaration) {
  FakeCryptop op(1);
  auto def = Def("M", 8, nullptr, 0.25f, 3);
  def->Cryptop = &op;
  def->ChunksPerThread = 5;
  // The copy takes over the declared fields, including the raw Cryptop pointer, so op is shared
  // and has to outlive both modules. Everything that wiring and Build fill in starts blank: ID 0
  // means not yet in a graph, as the first vertex gets ID 1.
  auto c = def->DeepCopy();
  EXPECT_EQ(c->ChunksPerThread, 5u);
  EXPECT_TRUE(c->copy);
  EXPECT_FALSE(def->copy);
  EXPECT_EQ(c->Name, "M");
  EXPECT_EQ(c->InputSize, 8u);
  EXPECT_EQ(c->StartThreshold, 0.25f);
  EXPECT_EQ(c->NumThreads, 3);
  EXPECT_EQ(c->Cryptop, &op);
  EXPECT_TRUE(static_cast<bool>(c->Adapt));
  EXPECT_EQ(c->GetID(), 0u);
  EXPECT_FALSE(c->used);
  EXPECT_TRUE(c->inputModules.empty() && c->outputModules.empty());
  EXPECT_EQ(c->workList, nullptr);
  EXPECT_EQ(c->in.input, nullptr);
}

TEST(GraphWiringTest, AddingTwiceKeepsOneVertex) {
  auto g = Gen(4).NewGraph("G", std::make_shared<FakeStream>());
  auto a = Copy("A", 4), b = Copy("B", 4);
  g->First(a);
  // a was already added by First, and b is added again by Last below. Each keeps the ID from its
  // first appearance, and the single edge is recorded once at either end.
  g->Connect(a, b);
  g->Last(b);
  EXPECT_EQ(a->GetID(), 1u);
  EXPECT_EQ(b->GetID(), 2u);
  EXPECT_TRUE(a->used && b->used);
  EXPECT_EQ(a->outputModules, std::vector<Module*>{b.get()});
  EXPECT_EQ(b->inputModules, std::vector<Module*>{a.get()});
  EXPECT_EQ(g->GetModuleByName("A").size(), 1u);
}

// One row of the batch size table. An override of 0 means none is set. wantBatch is the real batch
// after the override, and wantExpanded is that batch padded up to a common multiple of the module
// sizes and the output size.
struct BuildCase {
  const char* name;
  std::uint32_t minInput, outputSize;
  std::vector<std::uint32_t> sizes;  // a chain of modules
  std::uint32_t override, batch;
  std::uint32_t wantBatch, wantExpanded;
};

// The expanded size is the batch rounded up to a multiple of the LCM. Sizes 4 and 6 give 12, so
// batch 10 becomes 12 and batch 13 becomes 24. An output size of 3 with modules of 1 turns 10 into
// 12. With the override, 1000 is replaced by 1, which then expands to 4.
TEST(GraphBuildTest, ExpandedBatchSize) {
  const std::uint32_t all = InputIsBatchSize;
  BuildCase cases[] = {
      {"batch 10 in fours", 4, 4, {4, 4}, 0, 10, 10, 12},
      {"sizes 4 and 6 under minimum 2", 2, 2, {4, 6}, 0, 10, 10, 12},
      {"sizes 4 and 6, batch 13", 2, 2, {4, 6}, 0, 13, 13, 24},
      {"override", 4, 4, {4}, 1, 1000, 1, 4},
      {"batch exactly a multiple", 4, 4, {4, 8}, 0, 16, 16, 16},
      {"output size counts", 1, 3, {1}, 0, 10, 10, 12},
      {"whole-batch module is left out of the LCM", 4, 4, {4, all}, 0, 10, 10, 12},
      {"empty batch", 4, 4, {4}, 0, 0, 0, 0},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = std::make_shared<FakeStream>();
    auto g = Gen(c.minInput, c.outputSize).NewGraph("G", stream);
    std::vector<std::shared_ptr<Module>> chain;
    for (std::uint32_t s : c.sizes) chain.push_back(Copy("M", s));
    g->First(chain.front());
    for (std::size_t i = 1; i < chain.size(); ++i) g->Connect(chain[i - 1], chain[i]);
    g->Last(chain.back());
    // The override is set before Build and wins over the batch size passed there.
    if (c.override != 0) g->OverrideBatchSize(c.override);
    g->Build(c.batch);
    EXPECT_TRUE(g->IsBuilt());
    EXPECT_EQ(g->GetBatchSize(), c.wantBatch);
    EXPECT_EQ(g->GetExpandedBatchSize(), c.wantExpanded);
    for (auto& m : chain) {
      // Read after Build, because a whole-batch module only then gets its real size: 12 for batch
      // 10, hence one assignment.
      const std::uint32_t size = m->InputSize;
      ASSERT_NE(m->workList, nullptr);
      // The test for 0 guards the division. With an empty batch and size 4 the quotient is 0, so
      // the list has no assignments and the loop below does not run.
      EXPECT_EQ(m->workList->NumAssignments(), size == 0 ? 0 : c.wantExpanded / size);
      for (std::size_t i = 0; i < m->workList->NumAssignments(); ++i) {
        EXPECT_EQ(m->workList->Get(i).start, i * size);
      }
    }
    // Link hands the stream the expanded size and the sources.
    cyclic::Group grp;
    int buffer = 0;
    // The trailing arguments may have unrelated types, and the stream receives them as one span of
    // three std::any values.
    g->Link(grp, &buffer, nullptr, std::string("x"));
    EXPECT_TRUE(g->IsLinked());
    EXPECT_EQ(stream->linkedSize, c.wantExpanded);
    EXPECT_EQ(stream->sources, 3u);
  }
}

// Batch 10 expands to 12, so every module has three assignments of 4. The maximum count is the
// input size times the number of feeding modules: last has two, so each of its assignments needs 8
// before it is complete. The threshold is the declared fraction of 12, giving 6 for 0.5 and 12 for
// 1.0.
TEST(GraphBuildTest, WorkListsQueuesAndTheOutputModule) {
  // first(4) -> a(4, 0.5), first -> b(4, 1.0), a -> last, b -> last.
  auto g = Gen(4, 4, 1.0f, 2).NewGraph("G", std::make_shared<FakeStream>());
  auto first = Copy("first", 4), a = Copy("a", 4, nullptr, 0.5f), b = Copy("b", 4, nullptr, 1.0f),
       last = Copy("last", 4);
  last->NumThreads = 0;  // gets the default
  g->First(first);
  g->Connect(first, a);
  g->Connect(first, b);
  g->Connect(a, last);
  g->Connect(b, last);
  g->Last(last);
  g->Build(10);

  struct Want {
    std::shared_ptr<Module> m;
    std::uint32_t maxCount, threshold;
    std::size_t capacity;
  } wants[] = {{first, 4, 0, 12}, {a, 4, 6, 12}, {b, 4, 12, 12}, {last, 8, 0, 12}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.m->Name);
    EXPECT_EQ(w.m->workList->MaxCount(), w.maxCount);
    EXPECT_EQ(w.m->workList->Threshold(), w.threshold);
    EXPECT_EQ(w.m->workList->NumAssignments(), 3u);
    ASSERT_NE(w.m->in.input, nullptr);
    // The queue has room for 12 chunks, the expanded batch size, although only three assignments
    // exist.
    EXPECT_EQ(w.m->in.input->Capacity(), w.capacity);
    EXPECT_EQ(w.m->in.isOpen.load(), 1u);
  }
  EXPECT_EQ(last->NumThreads, 2);

  // Build appends this module behind last, so it takes the next ID after the four wired ones. Its
  // threshold comes from the generator: 1.0 of 12 slots holds back all output until the batch is
  // complete.
  auto out = g->GetOutputModule();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->Name, "Output");
  EXPECT_EQ(out->GetID(), 5u);
  EXPECT_EQ(out->inputModules, std::vector<Module*>{last.get()});
  EXPECT_EQ(last->outputModules, std::vector<Module*>{out.get()});
  EXPECT_EQ(out->workList->Threshold(), 12u);
  EXPECT_EQ(out->in.input->Capacity(), 12u);
  // The output module cannot be found by name, only through GetOutputModule. Lookup is also
  // case-sensitive, as the last check shows.
  EXPECT_TRUE(g->GetModuleByName("Output").empty());
  EXPECT_EQ(g->GetModuleByName("a").size(), 1u);
  EXPECT_TRUE(g->GetModuleByName("A").empty());
}

// ChunksPerThread caps the workers at one per that many assignments (at
// least one), whether the count was declared or the generator's default.
TEST(GraphBuildTest, ChunksPerThreadCapsTheWorkers) {
  struct Case {
    std::uint32_t batch;
    std::uint8_t declared;  // 0: the generator's 15
    std::uint32_t chunksPerThread;
    std::uint8_t want;
  } cases[] = {
      {100, 0, 8, 3},     // 25 assignments of 4
      {1000, 0, 8, 15},   // 250: the default is below the cap
      {4, 0, 8, 1},       // one assignment: still one worker
      {1000, 2, 8, 2},    // a declared count below the cap is kept
      {100, 12, 8, 3},    // and one above it is capped
      {100, 0, 0, 15},    // 0: no cap
  };
  for (const Case& c : cases) {
    // The cast prints the count as a number; a std::uint8_t would be streamed as a character.
    SCOPED_TRACE(::testing::Message() << c.batch << " " << int(c.declared) << " " << c.chunksPerThread);
    auto g = Gen(4, 4, 0, 15).NewGraph("G", std::make_shared<FakeStream>());
    auto m = Copy("M", 4, nullptr, 0, c.declared);
    m->ChunksPerThread = c.chunksPerThread;
    g->First(m);
    g->Last(m);
    g->Build(c.batch);
    // The cap is the number of assignments divided by ChunksPerThread, rounded down: 25 / 8 gives
    // 3, and 1 / 8 gives 0, which is raised to 1.
    EXPECT_EQ(m->NumThreads, c.want);
  }
}

// The size a cryptop reports is rounded up to a multiple of the minimum input size. With minimum
// 3, a reported 128 becomes 129, which is 43 times 3; with minimum 4, a reported 1 becomes 4.
TEST(GraphBuildTest, InputSizeFromTheCryptop) {
  struct Case {
    std::uint32_t minInput, reported, want;
  } cases[] = {{4, 1, 4}, {3, 128, 129}, {1, 1, 1}, {128, 128, 128}};
  for (const Case& c : cases) {
    FakeCryptop op(c.reported);
    auto m = Copy("M", AutoInputSize);
    m->Cryptop = &op;
    m->checkParameters(c.minInput, 2);
    EXPECT_EQ(m->InputSize, c.want) << c.minInput << " " << c.reported;
    EXPECT_EQ(m->NumThreads, 1);  // declared, so kept
  }
}

TEST(GraphBuildTest, WholeBatchModuleHasOneAssignment) {
  auto g = Gen(4).NewGraph("G", std::make_shared<FakeStream>());
  auto m = Copy("M", InputIsBatchSize);
  g->First(m);
  g->Last(m);
  g->Build(10);
  // The module takes the expanded 12 slots and not the real 10, so its single assignment completes
  // only once the two padding slots have arrived too.
  EXPECT_EQ(m->InputSize, 12u);
  ASSERT_EQ(m->workList->NumAssignments(), 1u);
  EXPECT_EQ(m->workList->MaxCount(), 12u);
}

// Creates n modules but wires none of them; the graph stays empty until the caller uses First,
// Connect or Last. IDs follow the order of those calls, starting at 1, so mods[0] is usually
// vertex 1 in the expected messages.
std::shared_ptr<Graph> Chain(const char* name, int n, std::vector<std::shared_ptr<Module>>& mods) {
  auto g = Gen(4).NewGraph(name, std::make_shared<FakeStream>());
  for (int i = 0; i < n; ++i) mods.push_back(Copy("M" + std::to_string(i), 4));
  return g;
}

TEST(GraphCheckTest, Table) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Graph>(std::vector<std::shared_ptr<Module>>&)> make;
    std::string want;  // empty: passes
  } cases[] = {
      {"empty", [](auto& m) { return Chain("G", 0, m); }, "no modules in graph"},
      {"no first",
       [](auto& m) {
         auto g = Chain("G", 1, m);
         g->Last(m[0]);
         return g;
       },
       "no first module"},
      {"no last",
       [](auto& m) {
         auto g = Chain("G", 1, m);
         g->First(m[0]);
         return g;
       },
       "no last module"},
      {"first is last",
       [](auto& m) {
         auto g = Chain("G", 2, m);
         g->First(m[0]);
         g->Last(m[0]);
         // Vertex 2 is unreachable from vertex 1 and loops onto itself, yet the check passes,
         // because first and last are the same module.
         g->Connect(m[1], m[1]);  // not traversed
         return g;
       },
       ""},
      {"chain",
       [](auto& m) {
         auto g = Chain("G", 3, m);
         g->First(m[0]);
         g->Connect(m[0], m[1]);
         g->Connect(m[1], m[2]);
         g->Last(m[2]);
         return g;
       },
       ""},
      {"diamond (a vertex on two paths)",
       [](auto& m) {
         auto g = Chain("G", 4, m);
         g->First(m[0]);
         g->Connect(m[0], m[1]);
         g->Connect(m[0], m[2]);
         g->Connect(m[1], m[3]);
         // Vertex 4 is reached through both 2 and 3. Only a repeat within one path counts as a
         // cycle, so this is accepted.
         g->Connect(m[2], m[3]);
         g->Last(m[3]);
         return g;
       },
       ""},
      {"cycle back to an earlier module",
       [](auto& m) {
         auto g = Chain("G", 3, m);
         g->First(m[0]);
         g->Connect(m[0], m[1]);
         // The path 1, 2, 1 meets vertex 1 again, which is reported even though vertex 2 also
         // leads on to the last module.
         g->Connect(m[1], m[0]);
         g->Connect(m[1], m[2]);
         g->Last(m[2]);
         return g;
       },
       "vertex 1 was visited multiple times"},
      {"dead end",
       [](auto& m) {
         auto g = Chain("G", 3, m);
         g->First(m[0]);
         g->Connect(m[0], m[1]);
         g->Connect(m[0], m[2]);
         g->Last(m[2]);
         return g;
       },
       "graph path ended at vertex ID 2, not lastModule ID 3"},
      {"unreachable vertex",
       [](auto& m) {
         auto g = Chain("G", 3, m);
         g->First(m[0]);
         g->Connect(m[0], m[1]);
         g->Last(m[1]);
         // The edge leaves vertex 3 and nothing leads into it, so walking forward from the first
         // module never reaches it.
         g->Connect(m[2], m[1]);
         return g;
       },
       "graph vertex 3 was not used in graph anywhere"},
  };
  // Twice: a failed check must leave the shared visit list free.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<std::shared_ptr<Module>> mods;
      auto g = c.make(mods);
      Status s = g->checkGraph();
      if (c.want.empty()) {
        // The streamed part is evaluated only when the expectation fails, so error() is not read
        // from a successful Status.
        EXPECT_TRUE(s) << s.error().Text();
      } else {
        // Has to be an ASSERT: the next line reads error(), which is only there when the check
        // failed.
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().Text(), c.want);
      }
    }
  }
}

// A failed check is logged at FATAL and the graph is still built.
TEST(GraphCheckTest, BuildLogsAFailedCheckAndGoesOn) {
  std::FILE* captured = std::tmpfile();
  ASSERT_NE(captured, nullptr);
  log::SetStdoutStream(captured);
  std::vector<std::shared_ptr<Module>> m;
  auto g = Chain("G", 3, m);
  g->First(m[0]);
  g->Connect(m[0], m[1]);
  // Leaves vertex 2 as a dead end while both ends are set. That fails the check but still gives
  // Build a last module to attach the output to, so the process goes on.
  g->Connect(m[0], m[2]);
  g->Last(m[2]);
  g->Build(8);
  // Logging goes back to stdout before the temporary file is closed below, so no later log line is
  // written to a closed stream.
  log::SetStdoutStream(stdout);
  EXPECT_TRUE(g->IsBuilt());
  // Moves back to the start, and is also the repositioning C requires between writing to a stream
  // and reading from it.
  std::rewind(captured);
  char buf[4096] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, captured);
  std::fclose(captured);
  std::string text(buf, n);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("FATAL ", 0), 0u) << text;
  EXPECT_NE(text.find(" CheckGraph failed : graph path ended at vertex ID 2, not lastModule ID 3\n"),
            std::string::npos)
      << text;
}

// ---- stop-the-process paths ----

class GraphDeathTest : public ::testing::Test {
 protected:
  // In this style the child process runs the test binary afresh up to the death statement, which
  // holds up better than a bare fork when other threads exist. The statement dies in the child
  // only, so objects in the parent stay usable afterwards.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(GraphDeathTest, GeneratorRejectsBadDefaults) {
  EXPECT_DEATH(NewGraphGenerator(4, ignoreErrors, 0, 4, 0), "Cannot default to zero threads");
  EXPECT_DEATH(NewGraphGenerator(0, ignoreErrors, 1, 4, 0), "Minimum input size must be greater than zero");
  // 1.5 and -0.25 lie beyond either end of the range; 0 and 1.0 themselves are accepted. The
  // pattern is a regular expression, hence the escaped dots.
  EXPECT_DEATH(NewGraphGenerator(4, ignoreErrors, 1, 4, 1.5f),
               "Output Threshold must be between 0\\.0 and 1\\.0: recieved: 1\\.5");
  EXPECT_DEATH(NewGraphGenerator(4, ignoreErrors, 1, 4, -0.25f),
               "Output Threshold must be between 0\\.0 and 1\\.0: recieved: -0\\.25");
}

TEST_F(GraphDeathTest, FatalErrorHandlerStopsTheNode) {
  // Built outside EXPECT_DEATH, so the death below can only come from calling the handler.
  const auto gen = NewGraphGenerator(4, FatalGraphErrorHandler, 1, 4, 0);
  EXPECT_DEATH(gen.GetErrorHandler()("RealtimeDecrypt", "Keygen", Error::New("boom")),
               "Error in module Keygen of graph RealtimeDecrypt: boom");
}

TEST_F(GraphDeathTest, CopyInUseAndOriginalModule) {
  auto g = Gen(4).NewGraph("G", std::make_shared<FakeStream>());
  auto c = Copy("A", 4);
  g->First(c);
  // First has put c into a graph, and from then on it may not be copied.
  EXPECT_DEATH(c->DeepCopy(), "cannot copy a module which is in use");
  auto def = Def("B", 4);
  EXPECT_DEATH(g->Last(def), "cannot build a graph with an original module, must use a copy");
  // c is a proper copy, so def, the second argument, is what gets rejected: Connect checks both
  // ends.
  EXPECT_DEATH(g->Connect(c, def), "cannot build a graph with an original module, must use a copy");
}

TEST_F(GraphDeathTest, BadModuleParameters) {
  auto small = Copy("Tiny", 2);
  EXPECT_DEATH(small->checkParameters(4, 1), "Module Tiny cannot have an input size less than 4");

  auto g = Gen(4).NewGraph("G", std::make_shared<FakeStream>());
  auto m = Copy("A", 4, nullptr, 1.5f);
  g->First(m);
  g->Last(m);
  // The threshold is checked at Build and not when the module is added. The pattern leaves out the
  // first letter, so it matches either case.
  EXPECT_DEATH(g->Build(8), "utput threshold was 1\\.5, must be between 0 and 1");

  auto odd = Copy("Odd", 5);
  // 12 is not a multiple of 5. Build would pad the batch to fit the module, so the function is
  // called directly to reach this check.
  EXPECT_DEATH(odd->buildAssignments(12),
               "Odd expanded batch size incorrect: module input size is not factor; BatchSize: 12, "
               "Module Input: 5 ");

  // Nothing to derive the input size from.
  auto bare = Copy("Bare", AutoInputSize);
  EXPECT_DEATH(bare->checkParameters(4, 1), "Module Bare has no cryptop to derive its input size from");
}

// Without both ends there is no module to hang the output module on.
TEST_F(GraphDeathTest, BuildWithoutFirstOrLastModule) {
  struct Case {
    bool first, last;
    const char* want;
  } cases[] = {
      {false, true, "cannot build graph G: no first module"},
      {true, false, "cannot build graph G: no last module"},
      {false, false, "cannot build graph G: no modules in graph"},
  };
  for (const Case& c : cases) {
    auto g = Gen(4).NewGraph("G", std::make_shared<FakeStream>());
    auto m = Copy("A", 4);
    if (c.first) g->First(m);
    if (c.last) g->Last(m);
    EXPECT_DEATH(g->Build(8), c.want);
  }
}

TEST_F(GraphDeathTest, RunBeforeBuildOrLink) {
  auto g = Gen(4).NewGraph("G", std::make_shared<FakeStream>());
  auto m = Copy("A", 4);
  g->First(m);
  g->Last(m);
  EXPECT_DEATH(g->Run(), "graph not built");
  // The Run above died in the child, so g is still unbuilt here and can be built. The next Run
  // gets past the first check and stops because Link is missing: the order is Build, Link, Run.
  g->Build(8);
  EXPECT_DEATH(g->Run(), "stream not linked and built");
}

}  // namespace
}  // namespace corvane::services
