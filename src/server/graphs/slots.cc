/*
 * Checks a wire slot's element fields before storing them, and builds graphs of one module.
 * InputFields does both steps at once; a stream with further checks of its own calls CheckFields
 * and StoreFields separately.
 */
#include "server/graphs/slots.h"

#include "server/services/errors.h"

namespace corvane::graphs {

Status CheckFields(const cyclic::Group& grp, std::uint32_t index, std::uint32_t length,
                   std::initializer_list<FieldInto> fields) {
  // A batch of 4 accepts indexes 0 to 3.
  if (index >= length) return Fail(services::ErrIntOutsideBatch);
  for (const FieldInto& f : fields) {
    if (!grp.BytesInside({FieldBytes(f.Field)})) return Fail(services::ErrIntOutsideGroup);
  }
  return Ok();
}

void StoreFields(const cyclic::Group& grp, std::uint32_t index, std::initializer_list<FieldInto> fields) {
  for (const FieldInto& f : fields) {
    // x is a handle to the buffer's element, so SetBytes changes the buffer itself.
    cyclic::Int x = f.Into.Get(index);
    grp.SetBytes(x, FieldBytes(f.Field));
  }
}

Status InputFields(const cyclic::Group& grp, std::uint32_t index, std::initializer_list<FieldInto> fields) {
  // An empty list gives length 0, so every index then fails as outside the batch.
  const std::uint32_t length = fields.size() == 0 ? 0 : fields.begin()->Into.Len();
  if (auto st = CheckFields(grp, index, length, fields); !st) return st;
  StoreFields(grp, index, fields);
  return Ok();
}

std::shared_ptr<services::Graph> SingleModuleGraph(const services::GraphGenerator& gc, std::string_view name,
                                                   std::shared_ptr<services::Stream> stream,
                                                   const services::Module& module) {
  auto g = gc.NewGraph(std::string(name), std::move(stream));
  auto m = module.DeepCopy();
  g->First(m);
  g->Last(m);
  return g;
}

}  // namespace corvane::graphs
