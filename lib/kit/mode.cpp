// The kit's operating mode and its usage printer.
#include "kit.h"

#include "leapsecond_table.h"

int qlib2_op_mode = QLIB2_CLASSIC;

extern "C" int init_qlib2(int mode) {
    if (mode != QLIB2_CLASSIC && mode != QLIB2_NOEXIT) {
        return -1;
    }
    qlib2_op_mode = mode;
    // The table is compiled in; touching it here keeps its one-time
    // validation out of the first time conversion of a run.
    kit::leapSecondTable();
    return 0;
}

extern "C" void print_syntax(const char *cmdname, const char *const *syntax, FILE *fp) {
    if (syntax == nullptr || fp == nullptr) {
        return;
    }
    for (; *syntax != nullptr; ++syntax) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
        fprintf(fp, *syntax, cmdname != nullptr ? cmdname : "");
#pragma GCC diagnostic pop
        fputc('\n', fp);
    }
}
