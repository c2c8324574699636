// Rows whose bodies would bind an argument to the wrong parameter: compiled with ORVEX_CASE set,
// case 0 must compile and every other case must fail with the binder's message (tests/main).
#include <string>

#include "main/command_table.hpp"

using namespace orvex::main;
using Mail = Command<"mail", Text<"message">, Text<"user">, Text<"name">>;

void row() {
#if ORVEX_CASE == 0
    // By key, in any order.
    (void)sync<Mail>([](const Caller&, Text<"name">, const Text<"message">&, Text<"user">) {});
#elif ORVEX_CASE == 1
    // Plain values would be bound by position: user and name could swap unseen.
    (void)sync<Mail>(
        [](const Caller&, const std::string&, const std::string&, const std::string&) {});
#elif ORVEX_CASE == 2
    // A key the row does not declare.
    (void)sync<Mail>([](const Caller&, Text<"message">, Text<"user">, Text<"mail">) {});
#elif ORVEX_CASE == 3
    // A declared key left out.
    (void)sync<Mail>([](const Caller&, Text<"message">, Text<"user">) {});
#elif ORVEX_CASE == 4
    // A declared key of another kind.
    (void)sync<Mail>([](const Caller&, Text<"message">, Text<"user">, Boolean<"name">) {});
#elif ORVEX_CASE == 5
    // One key taken twice, another left out.
    (void)async<Mail>(
        [](Caller, Text<"message">, Text<"user">, Text<"user">) -> boost::asio::awaitable<Answer> {
            co_return Answer(nullptr);
        });
#endif
}
