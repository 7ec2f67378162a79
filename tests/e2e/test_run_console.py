"""The run as a person sees it on a terminal (tmux, 100 x 30): painted rows,
coloured boxes answered with single keys, the status row, the restart
questions, and a second copy started while the first waits at a box."""
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import runlib  # noqa: E402
import winelib  # noqa: E402
from runlib import BG, FG  # noqa: E402

THREAT = "Win32/Drevanix Win32/Ombrek"
WIDTH = runlib.Screen.WIDTH


class ConsoleCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = winelib.Prefix.shared()

    def screen(self, args, env=None, stdin=None):
        s = runlib.Screen(self.prefix, args, env=env, stdin=stdin)
        self.addCleanup(s.close)
        return s

    def scripted(self, codes, args=(), stdin=None):
        return self.screen([winelib.SEAMS_PROGRAM] + list(args), env={"DREVANIX_SEAM_CLEANER": codes},
                           stdin=stdin)

    def assert_cells(self, cells, fg=None, bg=None, what=""):
        self.assertTrue(cells, what)
        for cell in cells:
            if fg is not None:
                self.assertEqual(cell.fg, fg, f"{what}: foreground of {cell.char!r}")
            if bg is not None:
                self.assertEqual(cell.bg, bg, f"{what}: background of {cell.char!r}")

    def assert_box(self, s, title, message, prompt, title_colour, band):
        """A waiting box: title row in the style's colours, message row in
        bright white on the band, the band filled, the prompt at the right."""
        rows = s.wait_for(lambda rows: any(rows[i].startswith(title) and rows[i + 1].startswith(message) and
                                           rows[i + 1].endswith(prompt.rstrip()) for i in range(len(rows) - 1)),
                          f"box {title!r}")
        r = max(i for i in range(len(rows) - 1) if rows[i].startswith(title) and rows[i + 1].startswith(message))
        self.assertTrue(rows[r + 1].startswith(message), rows[r + 1])
        self.assertTrue(rows[r + 1].endswith(prompt.rstrip()), rows[r + 1])
        cells = s.capture()
        self.assert_cells(cells[r][:len(title)], FG[title_colour], BG[band], "title")
        self.assert_cells(cells[r][len(title):], bg=BG[band], what="title band")
        self.assert_cells(cells[r + 1][:len(message)], FG[15], BG[band], "message")
        self.assert_cells(cells[r + 1][WIDTH - len(prompt):], FG[15], BG[band], "prompt")
        filler = cells[r + 1][len(message):WIDTH - len(prompt)]
        self.assertTrue(all(c.char == "_" and c.bg == BG[band] and c.fg - 60 * (c.fg >= 90) == c.bg - 10
                            for c in filler), "band filled with '_' in the band colour")
        return r

    def assert_answered(self, s, title, message, tag, colour):
        """The (last) box repainted in normal colours, the message and the tag
        in the outcome colour."""
        text = s.text()
        rows = [i for i in range(len(text) - 1) if text[i] == title and text[i + 1].startswith(message)]
        self.assertTrue(rows, f"answered box {title!r}:\n" + "\n".join(text))
        row = rows[-1]
        self.assertTrue(text[row + 1].startswith(message), text[row + 1])
        self.assertTrue(text[row + 1].endswith(tag.rstrip()), text[row + 1])
        cells = s.capture()
        self.assert_cells(cells[row][:len(title)], FG[7], what="title repainted")
        self.assert_cells(cells[row + 1][:len(message)], FG[colour], what="message")
        self.assert_cells(cells[row + 1][WIDTH - len(tag):WIDTH - 1], FG[colour], what="tag")


class Painting(ConsoleCase):
    def test_rows_wrap_scroll_and_are_rewritten_by_logical_number(self):
        s = self.screen([winelib.tool("console_probe")])
        rows = s.wait_text("phase 0%")
        self.assertEqual(rows[:5], ["Xbc", "ac", "z", "W" * WIDTH, "VVVVV"])
        self.assertTrue(rows[5].startswith("status text"))
        self.assertEqual(rows[5][WIDTH - 6:], " [0%]")
        rows = s.press("a", lambda rows: any("phase 1 done" in r for r in rows), "phase 1 done")
        self.assertEqual(rows[5][WIDTH - 8:], " [Done]")
        self.assert_cells(s.cells(5, WIDTH - 8, 8), FG[10], what="done tag")
        self.assert_cells(s.cells(5, 0, 11), FG[7], what="status text")
        self.assertEqual(rows[7], "Y" * WIDTH)  # the last `width` characters of a longer tag
        rows = s.press("a", lambda rows: any(r.endswith(" end") for r in rows), "the numbers")
        numbers = dict(re.findall(r"(\w+)=(\d+)", next(r for r in rows if r.endswith(" end"))))
        self.assertEqual((numbers["width"], numbers["height"]), ("100", "30"))
        self.assertEqual(numbers["lineEnd"], "1")
        self.assertEqual(numbers["two"], "2")
        self.assertEqual(numbers["ghost"], "1")
        on_screen = int(numbers["remembered"]) - int(numbers["scrolled"])
        self.assertEqual(rows[on_screen], "REPAINTEDme")
        self.assertEqual(rows[on_screen + 1], "")  # cleared
        self.assertEqual(rows[on_screen + 2], "after 2")
        self.assertFalse(any("GHOST" in r for r in rows))
        self.assertFalse(any(r.startswith("Xbc") for r in rows))
        self.assertEqual(s.press_to_exit("a"), 0)


class Boxes(ConsoleCase):
    def test_clean_machine_notice_and_a_second_copy(self):
        s = self.screen([winelib.PROGRAM])
        message = f"You don't have {THREAT} in your system."
        self.assert_box(s, "Threat Not Found", message, " [Press Any Key] ", 11, 1)

        # A second copy of the same program while the first waits at its box.
        second = self.prefix.run_program([])
        self.assertEqual(second.code, 6, second.output)
        self.assertIn("Another Instance Running\r\nAnother instance of the cleaner is already running. [YES]",
                      second.output)
        self.assertNotIn("Scanning for system infection", second.output)
        silent = self.prefix.run_program(["/s"])
        self.assertEqual(silent.code, 6, silent.output)
        self.assertNotIn("Another Instance Running", silent.output)

        self.assertEqual(s.press_to_exit("a"), 2)
        self.assert_answered(s, "Threat Not Found", message, " [Ok] ", 7)

    def test_yes_cleans_under_a_status_row_and_the_restart_is_asked_until_yes(self):
        s = self.scripted("0,1,wait")
        question = f"{THREAT} found in your system."
        self.assert_box(s, question, "Do you want to remove it ?", " [Yes / No] ", 14, 1)
        s.send("x")  # not an answer: the question stays
        time.sleep(1)
        # Upper case counts. The row's text and its tag are two paints: wait
        # for both before reading the row.
        rows = s.press("Y", lambda rows: any("Removing" in r and r.endswith("[0%]") for r in rows), "the status row")
        self.assert_answered(s, question, "Do you want to remove it ?", " [Yes] ", 10)
        r, _ = s.find(f"Removing {THREAT} ...")
        self.assertEqual(rows[r][WIDTH - 6:], " [0%]")
        s.press("c", lambda rows: any("Are you ready" in r for r in rows), "the restart question")
        self.assert_box(s, "System Restart Required", "Are you ready to Restart the PC?", " [Yes / No] ", 14, 1)
        self.assertEqual(s.text()[r][WIDTH - 8:], " [Done]")
        self.assert_cells(s.cells(r, WIDTH - 8, 7), FG[10], what="done tag")
        for asked in (2, 3):
            s.press("n", lambda rows, n=asked: sum("Are you ready" in r for r in rows) >= n, f"question {asked}")
        self.assertEqual(s.count(" [No]"), 2)
        s.press("y", lambda rows: any("The system will be Restarted now." in r for r in rows), "the notice")
        self.assert_box(s, "System Restart Required", "The system will be Restarted now.",
                                 " [Press Any Key] ", 14, 1)
        self.assertEqual(s.press_to_exit("a"), 5)
        self.assert_answered(s, "System Restart Required", "The system will be Restarted now.", " [Ok] ", 7)
        self.assertNotIn("Restart Failed", "\n".join(s.text()))

    def test_no_keeps_the_threat(self):
        s = self.scripted("0,1")
        question = f"{THREAT} found in your system."
        self.assert_box(s, question, "Do you want to remove it ?", " [Yes / No] ", 14, 1)
        s.press("N", lambda rows: any("Threat Still Present" in r for r in rows), "the notice")
        self.assert_box(s, "Threat Still Present", "Your system is still infected!",
                                 " [Press Any Key] ", 14, 1)
        self.assert_answered(s, question, "Do you want to remove it ?", " [No] ", 12)
        self.assertEqual(s.press_to_exit("a"), 10)
        self.assertNotIn("Removing", "\n".join(s.text()))
        self.assertIn("INFO: Cleaning canceled by user", s.log_text())

    def test_failed_cleaning_shows_the_error_tag_and_a_red_box(self):
        s = self.scripted("0,4")
        self.assert_box(s, f"{THREAT} found in your system.", "Do you want to remove it ?", " [Yes / No] ", 14, 1)
        s.press("y", lambda rows: any("Threat Still Present" in r for r in rows), "the notice")
        self.assert_box(s, "Threat Still Present", f"{THREAT} was NOT removed and your system is still infected!",
                        " [Press Any Key] ", 14, 4)
        r, _ = s.find(f"Removing {THREAT} ...")
        self.assertEqual(s.text()[r][WIDTH - 9:], " [Error]")
        self.assert_cells(s.cells(r, WIDTH - 9, 8), FG[12], what="error tag")
        self.assertEqual(s.press_to_exit("a"), 10)

    def test_restart_asked_once_can_be_declined(self):
        s = self.scripted("1,3")
        self.assert_box(s, "System Restart Required", "Do you want to Restart the PC now?", " [Yes / No] ", 14, 1)
        s.press("n", lambda rows: any("Please restart" in r for r in rows), "the notice")
        self.assert_box(s, "System Restart Required",
                        "Please restart your manually PC to finish the cleaning process.", " [Press Any Key] ", 14, 1)
        self.assertEqual(s.press_to_exit("a"), 0)
        self.assertIn("INFO: Reboot canceled by user.", s.log_text())

    def test_without_console_input_questions_do_not_wait_forever(self):
        # Output on the terminal, input from /dev/null: no key can be read.
        s = self.scripted("1,1", stdin="/dev/null")
        self.assertEqual(s.exit_code(), 0)
        text = "\n".join(s.text())
        self.assertIn("Are you ready to Restart the PC?", text)
        self.assertIn("Please restart your manually PC to finish the cleaning process.", text)
        self.assertIn("INFO: Reboot canceled by user.", s.log_text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
