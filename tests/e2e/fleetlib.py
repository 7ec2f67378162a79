"""The fleet summary page as the tests read it: the tags and attributes it
uses, the cells of its tables, and the values of its chart's bars."""
import html.parser


class PageParser(html.parser.HTMLParser):
    """Collects the tags, attributes and text of a page; text per table cell."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags, self.attributes, self.rows, self.bars = set(), set(), [], {}
        self._row = self._cell = None
        self._in_table = 0
        self._title = None

    def handle_starttag(self, tag, attrs):
        self.tags.add(tag)
        for name, value in attrs:
            self.attributes.add((tag, name))
        if tag == "tr":
            self._row = []
        elif tag in ("td", "th"):
            self._cell = ""
        elif tag == "title" and self._row is None:
            self._title = ""

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self._row is not None:
            self._row.append(self._cell)
            self._cell = None
        elif tag == "tr" and self._row is not None:
            self.rows.append(self._row)
            self._row = None
        elif tag == "title" and self._title is not None:
            if ": " in self._title:
                kind, n = self._title.rsplit(": ", 1)
                self.bars[kind] = int(n)
            self._title = None

    def handle_data(self, data):
        if self._cell is not None:
            self._cell += data
        if self._title is not None:
            self._title += data


def parse_page(page):
    p = PageParser()
    p.feed(page)
    p.close()
    return p


def host_rows(parsed):
    """The rows of the hosts table, by host name (first column)."""
    heads = parsed.rows[0]
    return {row[0]: dict(zip(heads, row)) for row in parsed.rows[1:] if len(row) == len(heads)}
