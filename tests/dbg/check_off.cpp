// Built with PLINTH_CHECKS=0 (and warnings as errors): every check form
// compiles to nothing, its operands are never evaluated, and variables used
// only in checks draw no warning. Verify still evaluates its expression.
#include <plinth/check.h>

#include <string>

#if PLINTH_CHECKS
#error "this file must be built with PLINTH_CHECKS=0"
#endif

int CheckOffRunEveryForm() {
  int nEvaluated = 0;
  int nOnlyChecked = 1;  // read by checks alone
  const std::string strOnlyChecked = "x";
  Assert(++nEvaluated == 0);
  Assert(nOnlyChecked == 2);
  AssertMsg(++nEvaluated == 0, "count %d", ++nEvaluated);
  AssertFatal(++nEvaluated == 0);
  AssertFatalMsg(++nEvaluated == 0, "%s", strOnlyChecked.c_str());
  AssertEq(++nEvaluated, 0);
  AssertNe(nOnlyChecked, ++nEvaluated);
  AssertLt(++nEvaluated, 0);
  AssertLe(strOnlyChecked, "a");
  AssertGt(0, ++nEvaluated);
  AssertGe(0, ++nEvaluated);
  Verify(++nEvaluated == 0);  // evaluated once, not checked
  return nEvaluated;
}
