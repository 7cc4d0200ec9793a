// For table rows written with named setters, Row("Name").Ends(CKR_OK).Says("..."): a row type
// derives from NamedSetters<itself> and writes each setter as `return Set(field, value);`.
#pragma once

#include <utility>

template <typename Row>
class NamedSetters {
 protected:
  template <typename Field, typename Value>
  Row& Set(Field& field, Value&& value) {
    field = std::forward<Value>(value);
    return static_cast<Row&>(*this);
  }
};
