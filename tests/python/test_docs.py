"""The front page stays a front page, and every relative link of the documents leads somewhere:
the file exists and, for a #fragment, the page has that heading."""
import os
import pathlib
import re

import pytest

SOURCE = pathlib.Path(os.environ.get("CONTROLNET_SOURCE_DIR",
                                     pathlib.Path(__file__).resolve().parents[2]))
README_MAX_LINES = 200

FENCE = re.compile(r"^(```|~~~).*?^\1[ \t]*$", re.M | re.S)
INLINE_CODE = re.compile(r"`[^`\n]*`")
LINK = re.compile(r"!?\[(?:[^\]\n]|\n(?!\n))*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
HEADING = re.compile(r"^#{1,6}[ \t]+(.+?)[ \t]*#*[ \t]*$", re.M)


def prose(text):
    """The text a reader sees as prose: code blocks and code spans taken out."""
    return INLINE_CODE.sub("", FENCE.sub("", text))


def anchors(text):
    """The fragments a rendered page offers, as the usual Markdown hosts make them: the heading
    lower-cased, punctuation dropped, spaces as hyphens, a repeated one numbered."""
    seen = {}
    found = set()
    for heading in HEADING.findall(FENCE.sub("", text)):
        slug = re.sub(r"[^\w\- ]", "", heading.replace("`", "").strip().lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        found.add(slug if count == 0 else "%s-%d" % (slug, count))
    return found


def broken_links(page):
    """Each relative link of `page` that leads nowhere, with why."""
    faults = []
    for target in LINK.findall(prose(page.read_text(encoding="utf-8"))):
        if re.match(r"[a-z][a-z0-9+.-]*:", target):  # http:, https:, mailto:
            continue
        path, _, fragment = target.partition("#")
        resolved = (page.parent / path).resolve() if path else page
        if not resolved.exists():
            faults.append("%s: no such file" % target)
        elif fragment and (resolved.is_dir() or
                           fragment not in anchors(resolved.read_text(encoding="utf-8"))):
            faults.append("%s: %s has no heading #%s" % (target, resolved.name, fragment))
    return faults


PAGES = [SOURCE / "README.md"] + sorted((SOURCE / "docs").glob("*.md"))


@pytest.mark.parametrize("page", PAGES, ids=lambda p: str(p.relative_to(SOURCE)))
def test_every_relative_link_resolves(page):
    assert broken_links(page) == []


def test_the_check_finds_a_missing_file_and_a_missing_heading(tmp_path):
    (tmp_path / "other.md").write_text("# Other page\n\n## A `code` heading, with commas\n")
    page = tmp_path / "page.md"
    page.write_text("# Page\n\n"
                    "[fine](other.md#a-code-heading-with-commas) [self](#page)\n"
                    "[gone](missing.md) [no heading](other.md#nowhere)\n"
                    "![picture](images/none.png) [web](https://example.org/x.md)\n"
                    "`[in code](missing.md)`\n\n```\n[in a block](missing.md)\n# not a heading\n```\n"
                    "[not a heading](#not-a-heading)\n")
    assert broken_links(page) == [
        "missing.md: no such file",
        "other.md#nowhere: other.md has no heading #nowhere",
        "images/none.png: no such file",
        "#not-a-heading: page.md has no heading #not-a-heading",
    ]


def test_readme_is_a_front_page():
    lines = (SOURCE / "README.md").read_text(encoding="utf-8").count("\n")
    assert lines <= README_MAX_LINES, \
        "README.md has %d lines; move reference text to docs/" % lines
