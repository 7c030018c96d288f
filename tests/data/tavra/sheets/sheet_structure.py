# Reads a style sheet with tinycss2 and prints, as JSON, its style rules in source order:
# the prelude, the number of comma groups, the query counts of the enclosing @media rules,
# and the declarations that win inside the block. @supports and @layer blocks are entered
# (the sheets given to this script only use supports conditions that hold). Each rule also
# carries cssselect's specificity (ids, classes, types) of every selector, or null where
# cssselect cannot read the selector list.
import json
import sys

import cssselect
import tinycss2


def specificities(prelude):
    try:
        return [list(s.specificity()) for s in cssselect.parse(prelude)]
    except Exception:
        return None


def significant(tokens):
    return [t for t in tokens if t.type not in ("whitespace", "comment")]


def squeeze(text):
    return "".join(text.split()).replace("'", '"')


def comma_groups(tokens):
    tokens = significant(tokens)
    if not tokens:
        return 0
    return 1 + sum(1 for t in tokens if t.type == "literal" and t.value == ",")


def walk(rules, media, out, fonts):
    for rule in rules:
        if rule.type == "qualified-rule":
            decls = {}
            for d in tinycss2.parse_declaration_list(rule.content, skip_comments=True, skip_whitespace=True):
                if d.type != "declaration":
                    continue
                name = d.name if d.name.startswith("--") else d.lower_name
                value = squeeze(tinycss2.serialize(d.value))
                if not value and not name.startswith("--"):
                    continue
                old = decls.get(name)
                if old is None or d.important or not old[1]:
                    decls[name] = [value, d.important]
            prelude = tinycss2.serialize(rule.prelude).strip()
            out.append({
                "prelude": prelude,
                "specificity": specificities(prelude),
                "groups": comma_groups(rule.prelude),
                "media": media,
                "decls": decls,
            })
        elif rule.type == "at-rule" and rule.content is not None:
            name = rule.lower_at_keyword
            inner = tinycss2.parse_rule_list(rule.content, skip_comments=True, skip_whitespace=True)
            if name == "media":
                walk(inner, media + [comma_groups(rule.prelude)], out, fonts)
            elif name in ("supports", "layer"):
                walk(inner, media, out, fonts)
            elif name == "font-face":
                fonts.append(tinycss2.serialize(rule.content))


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        rules = tinycss2.parse_stylesheet(f.read(), skip_comments=True, skip_whitespace=True)
    out, fonts = [], []
    walk(rules, [], out, fonts)
    json.dump({"rules": out, "fontFaces": len(fonts)}, sys.stdout)


main()
