#!/usr/bin/env python3
"""What cmake/tools/public_names.py takes from a header as the names a
packaged library exports: declared functions and extern variables, nothing
else."""
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake", "tools", "public_names.py")

CASES = [
    ("a function", "int vexa_a(void *h, int x);", ["vexa_a"]),
    ("a function over several lines returning a pointer",
     "const char *\nvexa_b(const char *s,\n       int n);", ["vexa_b"]),
    ("an extern variable and an extern array",
     "extern int g_a;\nextern const char g_pem[];", ["g_a", "g_pem"]),
    ("an extern pointer to a function", "extern int (*g_hook)(int);", ["g_hook"]),
    ("typedefs, records, enums and macros export nothing",
     "#define VEXA_X(a) f(a)\ntypedef int (*cb_t)(int);\n"
     "typedef struct { int (*fn)(void); char name[4]; } rec_t;\n"
     "enum { A = 1, B };\nstruct fwd;", []),
    ("a static inline function is no library symbol",
     "static inline int helper(int a) { return a + 1; }\nint vexa_c(void);", ["vexa_c"]),
    ("attributes do not hide a name",
     "void vexa_log(const char *f, ...) __attribute__((format(printf, 1, 2)));", ["vexa_log"]),
    ("comments and C++-only lines are ignored",
     "/* int not_me(void); */\n// int nor_me(void);\n#ifdef __cplusplus\nextern \"C\" {\n#endif\n"
     "int vexa_d(void);\n#ifdef __cplusplus\n}\n#endif", ["vexa_d"]),
    ("declarations marked internal are left out",
     "int vexa_e(void);\n/** @cond internal */\nextern void *g_mqtt_handle;\nint log_init(void);\n"
     "/** @endcond */\nextern int g_after;", ["g_after", "vexa_e"]),
]


class PublicNames(unittest.TestCase):
    def names(self, text):
        with tempfile.TemporaryDirectory() as d:
            header = os.path.join(d, "h.h")
            with open(header, "w") as f:
                f.write(text + "\n")
            out, vmap = os.path.join(d, "names"), os.path.join(d, "map")
            subprocess.run([sys.executable, TOOL, out, vmap, header], check=True)
            with open(vmap) as f:
                self.script = f.read()
            with open(out) as f:
                return f.read().split()

    def test_declarations(self):
        for what, text, expected in CASES:
            with self.subTest(what):
                self.assertEqual(self.names(text), expected)

    def test_version_script_exports_the_names_and_hides_the_rest(self):
        self.names("int vexa_a(void);\nextern int g_b;")
        self.assertIn("global:\n    g_b;\n    vexa_a;\n", self.script)
        self.assertIn("local:\n    *;", self.script)


if __name__ == "__main__":
    unittest.main()
