#!/usr/bin/python3
"""Validates JSON documents, one per line of standard input, against a draft 2020-12 JSON Schema.

usage: validate_schema.py SCHEMA_FILE < DOCUMENTS
Prints one verdict line per document, in order: "valid", or "invalid: " and every problem found
("/json/pointer: message", joined by "; "). Exit status: 0 when every document is valid, 1 when
one is not, 2 when the schema is broken or does not declare draft 2020-12, or a line is not JSON.
"""
import json
import sys

import jsonschema


def verdict(validator, document):
    errors = sorted(validator.iter_errors(document), key=lambda e: list(e.absolute_path))
    if not errors:
        return "valid"
    problems = ("/" + "/".join(str(p) for p in e.absolute_path) + ": " + e.message for e in errors)
    return "invalid: " + "; ".join(problems)


def main(argv):
    if len(argv) != 2:
        print("usage: validate_schema.py SCHEMA_FILE < DOCUMENTS", file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    cls = jsonschema.validators.validator_for(schema, default=None)
    if cls is not jsonschema.Draft202012Validator:
        print("schema does not declare draft 2020-12", file=sys.stderr)
        return 2
    try:
        cls.check_schema(schema)
    except jsonschema.SchemaError as e:
        print(f"broken schema: {e.message}", file=sys.stderr)
        return 2
    validator = cls(schema)
    status = 0
    for number, line in enumerate(sys.stdin.read().splitlines(), start=1):
        try:
            document = json.loads(line)
        except json.JSONDecodeError as e:
            print(f"line {number} is not JSON: {e}", file=sys.stderr)
            return 2
        result = verdict(validator, document)
        print(result)
        if result != "valid":
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
